// A deterministic ZIP writer: entries appear in the order they are added, every header field is a function of the
// entry's name, options and bytes (fixed DOS time 1980-01-01 00:00 and Unix mode 0o100644 by default, no extra
// fields, no data descriptors), each entry is stored or deflated with zlib in the blocks zip/deflate_blocks.h
// describes, and CRC-32 comes from zlib.
// Only classic archives are written: past 65534 entries, or once a size or offset would reach 4 GiB, the call fails
// with ZipErrorKind::LimitExceeded instead of silently needing ZIP64. After any failure the writer refuses further
// calls. An entry of another archive can also be copied raw: its compressed bytes, CRC, sizes, method, time and
// mode go over unchanged, without inflating them, and an entry deflated elsewhere (zip::EntryCompressor) goes in
// with the headers the writer would have given it. Single-threaded: one writer, one thread.
#pragma once

#include "zip/sink.h"
#include "zip/zip_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zip {

enum class Method : std::uint16_t { Stored = 0, Deflated = 8 };

// MS-DOS date and time fields as stored in the headers. The default is 1980-01-01 00:00:00, the earliest DOS date.
struct DosDateTime {
    std::uint16_t date = 0x0021;
    std::uint16_t time = 0x0000;
};

inline constexpr int DEFAULT_DEFLATE_LEVEL = -1; // zlib's default (level 6)
inline constexpr int DEFLATE_LEVEL_6 = 6;
inline constexpr std::uint32_t REGULAR_FILE_MODE = 0100644;

struct EntryOptions {
    Method method = Method::Deflated;
    int level = DEFAULT_DEFLATE_LEVEL;
    std::uint32_t unix_mode = REGULAR_FILE_MODE; // full st_mode, file type bits included
    DosDateTime modified = {};
};

// The classic format's ceilings. The 0xFFFF entry count and 0xFFFFFFFF sizes and offsets are the values that announce
// a ZIP64 record, so the largest values a classic archive can carry are one less. Tests pass smaller ceilings.
struct Limits {
    std::uint64_t max_entries = 0xFFFE;
    std::uint64_t max_value = 0xFFFFFFFE; // any size or offset written into a 32-bit field
};

class Deflater;
class Source;
struct CompressedEntry;
struct EntryInfo;

class Writer {
public:
    explicit Writer(Sink& sink, Limits limits = {});
    ~Writer();
    Writer(Writer const&) = delete;
    Writer& operator=(Writer const&) = delete;

    // Begins an entry; a previous entry must have been finished.
    [[nodiscard]] std::expected<void, ZipError> start_entry(std::string_view name, EntryOptions const& options = {});
    // Adds bytes to the open entry.
    [[nodiscard]] std::expected<void, ZipError> write(std::span<std::uint8_t const> bytes);
    // Ends the open entry: flushes the compressor and fixes the entry's CRC and sizes in its local header.
    [[nodiscard]] std::expected<void, ZipError> finish_entry();
    // start_entry + write + finish_entry.
    [[nodiscard]] std::expected<void, ZipError> add_entry(std::string_view name, std::span<std::uint8_t const> bytes,
                                                          EntryOptions const& options = {});
    // Copies an entry of another archive as it is stored there (reader's index and source): the same name, method,
    // time, mode, CRC and compressed bytes. The entry's data descriptor, if it had one, is not carried over; its
    // values sit in the new local header. A previous entry must have been finished.
    [[nodiscard]] std::expected<void, ZipError> copy_raw_entry(EntryInfo const& entry, Source const& source);
    // Adds an entry whose data, CRC and size were computed elsewhere: `compressed` holds the bytes as
    // `options.method` stores them (for Stored, the content itself). The headers are the ones start_entry, write
    // and finish_entry give the same content. A previous entry must have been finished.
    [[nodiscard]] std::expected<void, ZipError> write_precompressed_entry(std::string_view name,
                                                                          EntryOptions const& options,
                                                                          CompressedEntry const& compressed);
    // The same, for an entry whose data arrives in pieces (deflated blocks, say): begins it, adds its next stored
    // bytes, and ends it with the CRC and size of its whole content.
    [[nodiscard]] std::expected<void, ZipError> start_precompressed_entry(std::string_view name,
                                                                          EntryOptions const& options);
    [[nodiscard]] std::expected<void, ZipError> write_precompressed(std::span<std::uint8_t const> stored);
    [[nodiscard]] std::expected<void, ZipError> finish_precompressed_entry(std::uint32_t crc,
                                                                           std::uint64_t uncompressed);
    // Writes the central directory and the end record. No call is accepted afterwards.
    [[nodiscard]] std::expected<void, ZipError> finish();

private:
    struct Entry {
        std::string name;
        EntryOptions options;
        std::uint16_t flags = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t uncompressed = 0;
        std::uint64_t header_offset = 0;
    };

    enum class Compressor { Deflate, None };
    [[nodiscard]] std::expected<void, ZipError> begin_entry(std::string_view name, EntryOptions const& options,
                                                            Compressor compressor);
    // Ends an entry whose data went in unchanged (Compressor::None), with the CRC and size of its content.
    [[nodiscard]] std::expected<void, ZipError> finish_copied_entry(std::uint32_t crc, std::uint64_t uncompressed);
    [[nodiscard]] std::expected<void, ZipError> usable() const;
    [[nodiscard]] std::expected<void, ZipError> emit(std::span<std::uint8_t const> bytes);
    [[nodiscard]] std::expected<void, ZipError> within_limit(std::uint64_t value, std::string_view what) const;
    [[nodiscard]] std::expected<void, ZipError> fail(ZipError error);

    Sink& m_sink;
    Limits m_limits;
    std::vector<Entry> m_entries;
    // One compressor for the whole archive, reset for each deflated entry: its state is about 256 KiB.
    std::unique_ptr<Deflater> m_deflater;
    bool m_deflating = false; // the open entry goes through m_deflater
    bool m_precompressed = false; // the open entry's data comes through write_precompressed
    bool m_entry_open = false;
    bool m_finished = false;
    bool m_failed = false;
};

} // namespace zip
