// Private to zip/: a raw-deflate stream over zlib that hands its output to a callback, split into the blocks
// zip/deflate_blocks.h describes, and zlib's CRC-32.
#pragma once

#include "zip/deflate_blocks.h"
#include "zip/zip_error.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

namespace zip {

using DeflateOutput = std::function<std::expected<void, ZipError>(std::span<std::uint8_t const>)>;

class Deflater {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<Deflater>, ZipError> create(int level);
    ~Deflater();
    Deflater(Deflater const&) = delete;
    Deflater& operator=(Deflater const&) = delete;

    [[nodiscard]] std::expected<void, ZipError> feed(std::span<std::uint8_t const> bytes, DeflateOutput const& out);
    [[nodiscard]] std::expected<void, ZipError> finish(DeflateOutput const& out);
    // Starts a new stream at `level` with the state already allocated (deflateReset), for the next entry.
    [[nodiscard]] std::expected<void, ZipError> reset(int level);
    // The most output `size` input bytes can give at the current level (deflateBound), all flushing included.
    [[nodiscard]] std::uint64_t bound(std::uint64_t size) const;
    // One block of an entry on its own, at the level set by the last reset: `dictionary` is the 32 KiB before it
    // (none for the first block), `last` ends the entry's stream. Gives the bytes feed and finish give that block.
    [[nodiscard]] std::expected<void, ZipError> deflate_block(std::span<std::uint8_t const> dictionary,
        std::span<std::uint8_t const> block, bool last, DeflateOutput const& out);

private:
    struct Stream;
    explicit Deflater(std::unique_ptr<Stream> stream);
    [[nodiscard]] std::expected<void, ZipError> run(int flush, DeflateOutput const& out);
    [[nodiscard]] std::expected<void, ZipError> feed_stream(std::span<std::uint8_t const> bytes, DeflateOutput const& out);
    // Ends the full block with a sync flush and starts the next one primed with the block's last 32 KiB.
    [[nodiscard]] std::expected<void, ZipError> next_block(DeflateOutput const& out);
    void keep_tail(std::span<std::uint8_t const> bytes);
    [[nodiscard]] std::expected<void, ZipError> set_dictionary(std::span<std::uint8_t const> dictionary);
    // deflateReset, primed with `dictionary` (which may be the stream's own tail), and an empty block begun.
    [[nodiscard]] std::expected<void, ZipError> restart_stream(std::span<std::uint8_t const> dictionary);

    std::unique_ptr<Stream> m_stream;
};

std::uint32_t crc32_update(std::uint32_t crc, std::span<std::uint8_t const> bytes);

} // namespace zip
