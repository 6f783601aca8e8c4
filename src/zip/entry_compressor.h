// Deflates entries away from the archive's writer, so several can be compressed at once while one Writer puts them
// into the archive in order (Writer::write_precompressed_entry). The output is the raw-deflate stream and CRC-32 the
// writer itself makes from the same bytes at the same level, so the archive is byte-for-byte the one the writer
// builds alone. A large entry can also go in block by block (deflate_block; the split is zip/deflate_blocks.h's),
// its blocks deflated on several compressors at once and handed to the writer in order (Writer::
// start_precompressed_entry), with the same bytes again. One compressor, one thread; its zlib state (about 256 KiB)
// is reset, not rebuilt, for each entry or block.
// A zlib failure is a ZipErrorKind::Compression error, after which the compressor takes a new start() only.
#pragma once

#include "zip/zip_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace zip {

class Deflater;

// One entry's stored data, or one block of it, deflated elsewhere.
struct CompressedEntry {
    std::vector<std::uint8_t> bytes; // raw deflate data, as the entry holds it
    std::uint32_t crc = 0;
    std::uint64_t uncompressed_size = 0;
};

class EntryCompressor {
public:
    EntryCompressor();
    ~EntryCompressor();
    EntryCompressor(EntryCompressor const&) = delete;
    EntryCompressor& operator=(EntryCompressor const&) = delete;

    // Begins an entry at `level`. `size_hint` (the file's size, say) reserves the output once, so it is not regrown
    // while the entry is written; the entry may still turn out longer or shorter.
    [[nodiscard]] std::expected<void, ZipError> start(int level, std::uint64_t size_hint);
    // Adds the entry's next bytes.
    [[nodiscard]] std::expected<void, ZipError> write(std::span<std::uint8_t const> bytes);
    // Flushes the stream and hands over the entry; the next entry begins with start().
    [[nodiscard]] std::expected<CompressedEntry, ZipError> finish();
    // Deflates block `block` of an entry at `level` on its own: `dictionary` is the 32 KiB of the entry before it
    // (none for the first block), `last` says no byte follows it. Ends any entry begun with start().
    [[nodiscard]] std::expected<CompressedEntry, ZipError> deflate_block(int level,
        std::span<std::uint8_t const> dictionary, std::span<std::uint8_t const> block, bool last);

private:
    [[nodiscard]] std::expected<void, ZipError> collect(std::span<std::uint8_t const> out);
    [[nodiscard]] std::expected<void, ZipError> ready(int level);

    std::unique_ptr<Deflater> m_deflater;
    CompressedEntry m_entry;
    bool m_open = false;
};

} // namespace zip
