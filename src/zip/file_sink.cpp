#include "zip/sink.h"

#include "support/str_cat.h"

#include <cassert>
#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace zip {

static ZipError output_error(SystemError const& error)
{
    return ZipError{.kind = ZipErrorKind::Output, .message = "zip: " + error.message()};
}

std::expected<void, ZipError> FileSink::append(std::span<std::uint8_t const> bytes)
{
    auto written = file_system::write_all(
        m_file, std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
    if (!written)
        return std::unexpected(output_error(written.error()));
    m_size += bytes.size();
    return {};
}

std::expected<void, ZipError> FileSink::overwrite(std::uint64_t offset, std::span<std::uint8_t const> bytes)
{
    assert(offset + bytes.size() <= m_size && "overwrite stays inside what was appended");
    std::size_t done = 0;
    while (done < bytes.size()) {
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

std::expected<void, ZipError> FileSink::flush()
{
    auto synced = file_system::sync_file(m_file);
    if (!synced)
        return std::unexpected(output_error(synced.error()));
    return {};
}

} // namespace zip
