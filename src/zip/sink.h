// Where a ZIP writer puts its bytes. The writer appends and, once an entry ends, overwrites the sizes and CRC of
// that entry's local header in place, so the archive needs no data descriptors and its bytes depend only on the
// entries. Used from the writer's thread only.
#pragma once

#include "file_system/file_system.h"
#include "zip/zip_error.h"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace zip {

class Sink {
public:
    virtual ~Sink() = default;

    [[nodiscard]] virtual std::expected<void, ZipError> append(std::span<std::uint8_t const> bytes) = 0;
    // Replaces bytes already appended; offset + bytes.size() never exceeds size().
    [[nodiscard]] virtual std::expected<void, ZipError> overwrite(std::uint64_t offset,
                                                                  std::span<std::uint8_t const> bytes) = 0;
    virtual std::uint64_t size() const = 0;
};

// Collects the archive in memory.
class MemorySink final : public Sink {
public:
    [[nodiscard]] std::expected<void, ZipError> append(std::span<std::uint8_t const> bytes) override;
    [[nodiscard]] std::expected<void, ZipError> overwrite(std::uint64_t offset,
                                                          std::span<std::uint8_t const> bytes) override;
    std::uint64_t size() const override { return m_bytes.size(); }

    std::vector<std::uint8_t> const& bytes() const { return m_bytes; }
    std::vector<std::uint8_t> take() { return std::move(m_bytes); }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Writes the archive into an open file from its current end. Appends are gathered in a buffer of the sink's own and
// go out through the file-system layer (and its write-step hook) a megabyte at a time, since an archive of small
// entries would otherwise cost a few writes per entry; the local-header patches land in that buffer or, for what
// went out already, as positioned writes. A sink's bytes are in the file only after write_held(), so close() or the
// sink's end without it abandons what is held. The file is never synced here: whoever keeps it syncs it.
// Owns the descriptor; close() or the sink's end closes it.
class FileSink final : public Sink {
public:
    explicit FileSink(file_system::FileHandle file) : m_file(std::move(file)) {}

    [[nodiscard]] std::expected<void, ZipError> append(std::span<std::uint8_t const> bytes) override;
    [[nodiscard]] std::expected<void, ZipError> overwrite(std::uint64_t offset,
                                                          std::span<std::uint8_t const> bytes) override;
    std::uint64_t size() const override { return m_size; }

    // Writes out what is held.
    [[nodiscard]] std::expected<void, ZipError> write_held() { return write_out_held(); }
    void close() { m_file.close(); }

private:
    [[nodiscard]] std::expected<void, ZipError> write_out(std::span<std::uint8_t const> bytes);
    [[nodiscard]] std::expected<void, ZipError> write_out_held();

    file_system::FileHandle m_file;
    std::vector<std::uint8_t> m_held; // the last appended bytes, not yet in the file
    std::uint64_t m_size = 0;         // every byte appended, those held included
};

} // namespace zip
