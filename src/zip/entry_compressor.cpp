/*
 * Deflates entries or single blocks into a buffer of its own. start(), any number of write() calls
 * and finish() go in that order, while deflate_block() stands alone; both ways pass through
 * ready(), which clears the buffer and sets the one Deflater to the level. Size and CRC-32 are
 * counted here from the raw input, and the compressed bytes come in through collect().
 */
#include "zip/entry_compressor.h"

#include "zip/deflater.h"

#include <utility>

namespace zip {

static ZipError not_started()
{
    return ZipError{.kind = ZipErrorKind::InvalidEntry, .message = "zip: no compressed entry is open"};
}

EntryCompressor::EntryCompressor() = default;

// Defined here because the header only declares Deflater, and unique_ptr needs the whole type to
// destroy it.
EntryCompressor::~EntryCompressor() = default;

std::expected<void, ZipError> EntryCompressor::ready(int level)
{
    m_open = false;
    m_entry = {};
    if (m_deflater)
        return m_deflater->reset(level);
    auto deflater = Deflater::create(level);
    if (!deflater)
        return std::unexpected(std::move(deflater.error()));
    m_deflater = std::move(*deflater);
    return {};
}

std::expected<void, ZipError> EntryCompressor::start(int level, std::uint64_t size_hint)
{
    auto readied = ready(level);
    if (!readied)
        return readied;
    m_entry.bytes.reserve(static_cast<std::size_t>(m_deflater->bound(size_hint)));
    m_open = true;
    return {};
}

std::expected<void, ZipError> EntryCompressor::collect(std::span<std::uint8_t const> out)
{
    m_entry.bytes.insert(m_entry.bytes.end(), out.begin(), out.end());
    return {};
}

std::expected<void, ZipError> EntryCompressor::write(std::span<std::uint8_t const> bytes)
{
    if (!m_open)
        return std::unexpected(not_started());
    m_entry.uncompressed_size += bytes.size();
    m_entry.crc = crc32_update(m_entry.crc, bytes);
    auto fed = m_deflater->feed(bytes, [this](auto out) { return collect(out); });
    // A failed feed closes the entry, so finish() cannot hand over a part of it.
    if (!fed)
        m_open = false;
    return fed;
}

std::expected<CompressedEntry, ZipError> EntryCompressor::finish()
{
    if (!m_open)
        return std::unexpected(not_started());
    // Closed before the flush: whether that works or fails, only a new start() opens an entry
    // again.
    m_open = false;
    auto flushed = m_deflater->finish([this](auto out) { return collect(out); });
    if (!flushed)
        return std::unexpected(std::move(flushed.error()));
    return std::exchange(m_entry, {});
}

std::expected<CompressedEntry, ZipError> EntryCompressor::deflate_block(int level,
    std::span<std::uint8_t const> dictionary, std::span<std::uint8_t const> block, bool last)
{
    auto readied = ready(level);
    if (!readied)
        return std::unexpected(std::move(readied.error()));
    m_entry.bytes.reserve(static_cast<std::size_t>(m_deflater->bound(block.size())));
    m_entry.uncompressed_size = block.size();
    // The CRC starts from 0 and covers this block alone; the dictionary counts neither here nor in
    // the size.
    m_entry.crc = crc32_update(0, block);
    auto deflated = m_deflater->deflate_block(dictionary, block, last, [this](auto out) { return collect(out); });
    if (!deflated)
        return std::unexpected(std::move(deflated.error()));
    return std::exchange(m_entry, {});
}

} // namespace zip
