// A ZIP reader over a descriptor or bytes in memory (zip::Source). open() reads the central directory into an index
// and checks every entry against its local header before any data is read: encrypted entries, methods other than
// stored (0) and deflated (8), a local header that disagrees with its central entry, entries whose data lies
// outside the space before the central directory, and entries whose data overlaps another's are refused. Bytes in
// front of the archive are allowed: every stored offset shifts by the same amount. ZIP64 sizes and offsets are
// read; multi-disk archives are refused. The central directory is read through a window of at most 1 MiB at a
// time and each local header in one read, so opening costs about one read per entry, not several.
//
// An entry is read as a stream of what its data inflates to; the declared uncompressed size is not enforced (the
// caller decides how much it accepts). At the end of an entry the stream checks that the deflate data ended exactly
// at the entry's compressed size, that the CRC-32 of the bytes yielded matches, and, for an entry with a data
// descriptor, that the descriptor agrees with the central entry; each failure is a read error.
// One thread opens and reads each stream; streams of one reader may be read on different threads at once, as they
// share only the reader's index and source, which they read and never change (positioned reads). Every failure
// is a ZipError (Malformed or Input).
#pragma once

#include "zip/source.h"
#include "zip/zip_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zip {

inline constexpr std::uint16_t MADE_BY_UNIX_HOST = 3;

struct EntryInfo {
    std::string name; // the stored name bytes, whatever the UTF-8 flag says
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0; // last-modified time and date as the central header stores them
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0; // as declared
    std::uint32_t external_attributes = 0;
    std::uint64_t local_header_offset = 0; // in the source, shift applied
    std::uint64_t data_offset = 0;         // in the source
    bool zip64 = false;                    // sizes came from a ZIP64 extra field

    // An entry made on Unix carries its st_mode in the high half of the external attributes.
    [[nodiscard]] std::optional<std::uint32_t> unix_mode() const;
    [[nodiscard]] bool has_data_descriptor() const { return (flags & 0x0008) != 0; }
};

class EntryStream {
public:
    ~EntryStream();
    EntryStream(EntryStream const&) = delete;
    EntryStream& operator=(EntryStream const&) = delete;

    // Up to out.size() bytes of the entry; 0 once it has ended and passed its end checks.
    [[nodiscard]] std::expected<std::size_t, ZipError> read(std::span<std::uint8_t> out);

    struct State; // defined and used in reader.cpp only

private:
    friend class Reader;
    explicit EntryStream(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

class Reader {
public:
    // Borrows the source, which must outlive the reader and its streams.
    [[nodiscard]] static std::expected<std::unique_ptr<Reader>, ZipError> open(Source const& source);

    [[nodiscard]] std::size_t entry_count() const { return m_entries.size(); }
    [[nodiscard]] EntryInfo const& entry(std::size_t index) const { return m_entries[index]; }
    // The first entry, in central-directory order, whose stored name is exactly `name`.
    [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;

    [[nodiscard]] std::expected<std::unique_ptr<EntryStream>, ZipError> open_entry(std::size_t index) const;

private:
    Reader(Source const& source, std::vector<EntryInfo> entries);

    Source const& m_source;
    std::vector<EntryInfo> m_entries;
};

} // namespace zip
