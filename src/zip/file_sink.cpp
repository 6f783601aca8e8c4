/*
 * Appends bytes to a file through a buffer of up to 1 MiB and patches bytes appended earlier.
 * m_size counts what was appended and the buffer stands for its last m_held.size() bytes, which is
 * how overwrite() splits a patch between file and buffer. Held bytes reach the file when a later
 * append() or write_out_held() pushes them out, so the last ones need that call.
 */
#include "zip/sink.h"

#include "support/str_cat.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace zip {

static ZipError output_error(SystemError const& error)
{
    return ZipError{.kind = ZipErrorKind::Output, .message = "zip: " + error.message()};
}

static constexpr std::size_t HELD_BYTES = 1024 * 1024;

std::expected<void, ZipError> FileSink::write_out(std::span<std::uint8_t const> bytes)
{
    auto written = file_system::write_all(
        m_file, std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
    if (!written)
        return std::unexpected(output_error(written.error()));
    return {};
}

std::expected<void, ZipError> FileSink::write_out_held()
{
    if (m_held.empty())
        return {};
    auto written = write_out(m_held);
    m_held.clear();
    return written;
}

std::expected<void, ZipError> FileSink::append(std::span<std::uint8_t const> bytes)
{
    // Held bytes go out first to keep the order. With 1000000 held, 100000 more would make
    // 1100000, past 1048576, so the buffer is written and then holds just the new bytes.
    if (m_held.size() + bytes.size() > HELD_BYTES) {
        if (auto written = write_out_held(); !written)
            return written;
    }
    if (bytes.size() >= HELD_BYTES) {
        if (auto written = write_out(bytes); !written)
            return written;
    } else {
        if (m_held.capacity() < HELD_BYTES)
            m_held.reserve(HELD_BYTES);
        m_held.insert(m_held.end(), bytes.begin(), bytes.end());
    }
    m_size += bytes.size();
    return {};
}

std::expected<void, ZipError> FileSink::overwrite(std::uint64_t offset, std::span<std::uint8_t const> bytes)
{
    assert(offset + bytes.size() <= m_size && "overwrite stays inside what was appended");
    std::uint64_t const held_from = m_size - m_held.size();
    // The part that is held yet is patched in the buffer; the part before it is in the file already.
    if (offset + bytes.size() > held_from) {
        // With 100 bytes appended and 30 of them held, held_from is 70: a 10-byte patch at 65
        // gives skipped = 5 and at = 0, so five bytes go to the file and five into the buffer.
        std::size_t const skipped = offset < held_from ? static_cast<std::size_t>(held_from - offset) : 0;
        std::size_t const at = static_cast<std::size_t>(offset + skipped - held_from);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(skipped), bytes.end(), m_held.begin() + static_cast<std::ptrdiff_t>(at));
        bytes = bytes.first(skipped);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pwrite leaves the file position alone, so later appends still go on at the end.
        auto const count = ::pwrite(m_file.fd(), bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::unexpected(output_error(SystemError{"pwrite", count < 0 ? errno : EIO}));
        done += static_cast<std::size_t>(count);
    }
    return {};
}

} // namespace zip
