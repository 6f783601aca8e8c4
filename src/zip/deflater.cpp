/*
 * Compresses bytes into raw deflate data, handing output to a callback as it comes, and computes
 * CRC-32 values. Streamed input goes through feed, which cuts it at block boundaries and saves the
 * next block's dictionary, then finish; a further entry needs reset first. deflate_block instead
 * makes one block from a dictionary the caller supplies. Both ways drain zlib through run and
 * share one z_stream, so they must not be mixed within an entry.
 */
#include "zip/deflater.h"

#include "support/str_cat.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace zip {

// Stays at one heap address for life, because zlib's internal state keeps a pointer back to its
// z_stream.
struct Deflater::Stream {
    z_stream z = {};
    bool initialised = false;
    int level = Z_DEFAULT_COMPRESSION;
    std::size_t block_filled = 0; // input bytes of the current block
    std::vector<std::uint8_t> tail; // the current block's input past its first B - 32 KiB: the next one's dictionary
};

static ZipError zlib_error(std::string_view what, int code)
{
    return ZipError{.kind = ZipErrorKind::Compression, .message = str_cat("zip: ", what, " failed (zlib error ", code, ")")};
}

std::expected<std::unique_ptr<Deflater>, ZipError> Deflater::create(int level)
{
    auto stream = std::make_unique<Stream>();
    // Negative window bits give raw deflate data, which is what a ZIP entry holds.
    int code = deflateInit2(&stream->z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK)
        return std::unexpected(zlib_error("deflate init", code));
    // Set only once zlib has allocated its state, since the destructor relies on it to call
    // deflateEnd.
    stream->initialised = true;
    stream->level = level;
    return std::unique_ptr<Deflater>(new Deflater(std::move(stream)));
}

Deflater::Deflater(std::unique_ptr<Stream> stream) : m_stream(std::move(stream)) {}

Deflater::~Deflater()
{
    if (m_stream && m_stream->initialised)
        deflateEnd(&m_stream->z);
}

std::expected<void, ZipError> Deflater::run(int flush, DeflateOutput const& out)
{
    std::array<std::uint8_t, 64 * 1024> buffer;
    auto& z = m_stream->z;
    for (;;) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        int code = deflate(&z, flush);
        // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the
        // round before filled the buffer exactly and nothing was left to write.
        if (code == Z_STREAM_ERROR)
            return std::unexpected(zlib_error("deflate", code));
        auto produced = buffer.size() - z.avail_out;
        if (produced > 0) {
            auto sent = out(std::span<std::uint8_t const>(buffer.data(), produced));
            if (!sent)
                return sent;
        }
        if (flush == Z_FINISH) {
            if (code == Z_STREAM_END)
                return {};
            continue;
        }
        // Without finishing, zlib has taken all the input once it leaves output space unused.
        if (z.avail_out != 0)
            return {};
    }
}

std::expected<void, ZipError> Deflater::feed_stream(std::span<std::uint8_t const> bytes, DeflateOutput const& out)
{
    auto& z = m_stream->z;
    while (!bytes.empty()) {
        // avail_in is a uInt, so a span longer than that type can count goes in over several
        // rounds.
        auto chunk = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
        z.next_in = const_cast<Bytef*>(bytes.data());
        z.avail_in = static_cast<uInt>(chunk);
        auto ran = run(Z_NO_FLUSH, out);
        if (!ran)
            return ran;
        bytes = bytes.subspan(chunk);
    }
    return {};
}

// Must run before feed adds the piece to block_filled, since the old value tells where the piece
// lies. With 1,000,000 bytes in the block and a piece of 48,576, the tail region starts at
// 1,015,808, so 15,808 bytes are skipped and the last 32,768 kept.
void Deflater::keep_tail(std::span<std::uint8_t const> bytes)
{
    auto& stream = *m_stream;
    auto const tail_starts = DEFLATE_BLOCK_BYTES - DEFLATE_DICTIONARY_BYTES;
    auto const end = stream.block_filled + bytes.size();
    if (end <= tail_starts)
        return;
    auto const skip = stream.block_filled >= tail_starts ? 0 : tail_starts - stream.block_filled;
    stream.tail.insert(stream.tail.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
}

std::expected<void, ZipError> Deflater::set_dictionary(std::span<std::uint8_t const> dictionary)
{
    // The first block has no dictionary, and zlib refuses a null pointer, which an empty span may
    // hold.
    if (dictionary.empty())
        return {};
    int code = deflateSetDictionary(&m_stream->z, dictionary.data(), static_cast<uInt>(dictionary.size()));
    if (code != Z_OK)
        return std::unexpected(zlib_error("deflate dictionary", code));
    return {};
}

std::expected<void, ZipError> Deflater::next_block(DeflateOutput const& out)
{
    auto& stream = *m_stream;
    // The sync flush ends the output on a byte boundary without marking a final deflate block, so
    // the next stream's bytes can simply follow.
    auto flushed = run(Z_SYNC_FLUSH, out);
    if (!flushed)
        return flushed;
    return restart_stream(stream.tail);
}

std::expected<void, ZipError> Deflater::restart_stream(std::span<std::uint8_t const> dictionary)
{
    auto& stream = *m_stream;
    int const code = deflateReset(&stream.z);
    if (code != Z_OK)
        return std::unexpected(zlib_error("deflate reset", code));
    auto primed = set_dictionary(dictionary);
    if (!primed)
        return primed;
    stream.block_filled = 0;
    // Cleared only after priming, because the dictionary may be a view of this very tail.
    stream.tail.clear();
    return {};
}

// NB: A block ends only once a byte past it arrives, so an entry of exactly one block is one stream, as it is
// when its blocks are deflated apart.
std::expected<void, ZipError> Deflater::feed(std::span<std::uint8_t const> bytes, DeflateOutput const& out)
{
    auto& stream = *m_stream;
    while (!bytes.empty()) {
        // Tested only while input remains, so a feed that ends on the boundary leaves the block
        // open. From a fresh stream, 2.5 MiB in one call becomes pieces of 1, 1 and 0.5 MiB with
        // two calls of next_block.
        if (stream.block_filled == DEFLATE_BLOCK_BYTES) {
            auto started = next_block(out);
            if (!started)
                return started;
        }
        auto const piece = bytes.first(std::min(bytes.size(), DEFLATE_BLOCK_BYTES - stream.block_filled));
        keep_tail(piece);
        auto fed = feed_stream(piece, out);
        if (!fed)
            return fed;
        stream.block_filled += piece.size();
        bytes = bytes.subspan(piece.size());
    }
    return {};
}

std::expected<void, ZipError> Deflater::deflate_block(std::span<std::uint8_t const> dictionary,
    std::span<std::uint8_t const> block, bool last, DeflateOutput const& out)
{
    auto restarted = restart_stream(dictionary);
    if (!restarted)
        return restarted;
    auto fed = feed_stream(block, out);
    if (!fed)
        return fed;
    return run(last ? Z_FINISH : Z_SYNC_FLUSH, out);
}

std::expected<void, ZipError> Deflater::finish(DeflateOutput const& out)
{
    // feed has already passed on all input, so only zlib's held-back output and the end marker
    // remain. With nothing fed this still gives a valid, empty deflate stream.
    m_stream->z.next_in = nullptr;
    m_stream->z.avail_in = 0;
    return run(Z_FINISH, out);
}

std::expected<void, ZipError> Deflater::reset(int level)
{
    auto restarted = restart_stream({});
    if (!restarted)
        return restarted;
    auto& stream = *m_stream;
    if (level != stream.level) {
        // A fresh stream has no pending input, so changing its level flushes nothing.
        int const code = deflateParams(&stream.z, level, Z_DEFAULT_STRATEGY);
        if (code != Z_OK)
            return std::unexpected(zlib_error("deflate params", code));
        stream.level = level;
    }
    return {};
}

std::uint64_t Deflater::bound(std::uint64_t size) const
{
    // Each block past the first adds its predecessor's sync flush and a stream's few bytes of overhead.
    constexpr std::uint64_t BLOCK_OVERHEAD = 16;
    auto const counted = static_cast<uLong>(std::min<std::uint64_t>(size, std::numeric_limits<uLong>::max()));
    // The whole-number division counts full blocks: 2.5 MiB adds 2 * 16 = 32 bytes. Exactly 1 MiB
    // adds 16 though no second block begins, which only loosens the bound.
    return deflateBound(&m_stream->z, counted) + size / DEFLATE_BLOCK_BYTES * BLOCK_OVERHEAD;
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<std::uint8_t const> bytes)
{
    uLong value = crc;
    // Empty input returns crc unchanged without reaching zlib, whose crc32 answers a null buffer
    // with the initial value 0.
    while (!bytes.empty()) {
        auto chunk = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
        value = crc32(value, bytes.data(), static_cast<uInt>(chunk));
        bytes = bytes.subspan(chunk);
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t crc32_join(std::uint32_t first, std::uint32_t second, std::uint64_t second_size)
{
    return static_cast<std::uint32_t>(::crc32_combine64(first, second, static_cast<z_off64_t>(second_size)));
}

} // namespace zip
