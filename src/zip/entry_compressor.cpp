#include "zip/entry_compressor.h"

#include "zip/deflater.h"

#include <utility>

namespace zip {

static ZipError not_started()
{
    return ZipError{.kind = ZipErrorKind::InvalidEntry, .message = "zip: no compressed entry is open"};
}

EntryCompressor::EntryCompressor() = default;

EntryCompressor::~EntryCompressor() = default;

std::expected<void, ZipError> EntryCompressor::start(int level, std::uint64_t size_hint)
{
    m_open = false;
    m_entry = {};
    if (m_deflater) {
        auto reset = m_deflater->reset(level);
        if (!reset)
            return reset;
    } else {
        auto deflater = Deflater::create(level);
        if (!deflater)
            return std::unexpected(std::move(deflater.error()));
        m_deflater = std::move(*deflater);
    }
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
    if (!fed)
        m_open = false;
    return fed;
}

std::expected<CompressedEntry, ZipError> EntryCompressor::finish()
{
    if (!m_open)
        return std::unexpected(not_started());
    m_open = false;
    auto flushed = m_deflater->finish([this](auto out) { return collect(out); });
    if (!flushed)
        return std::unexpected(std::move(flushed.error()));
    return std::exchange(m_entry, {});
}

} // namespace zip
