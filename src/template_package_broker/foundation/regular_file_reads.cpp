#include "template_package_broker/foundation/regular_file_reads.h"

#include "file_system/file_system_read.h"
#include "template_package_broker/foundation/execution_cancel.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace template_package_broker {

namespace {

class ReadFd {
public:
    explicit ReadFd(int fd) : m_fd(fd) {}
    ~ReadFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReadFd(ReadFd const&) = delete;
    ReadFd& operator=(ReadFd const&) = delete;
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::expected<std::uint64_t, RegularReadError> stream_regular_no_follow(std::filesystem::path const& path,
    std::uint64_t limit, std::function<void(std::string_view)> const& chunk)
{
    auto opened = file_system::open_regular_for_reading(path);
    if (!opened && (opened.error().refusal == file_system::ReadRefusal::NotRegularFile || opened.error().system.error_number == EISDIR))
        return std::unexpected(RegularReadError::NotRegular);
    if (!opened)
        return std::unexpected(RegularReadError::Failed);
    ReadFd file(opened->release());
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(RegularReadError::Failed);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(RegularReadError::NotRegular);
    std::array<char, foundation::execution_cancel::CHUNK_BYTES> buffer {};
    std::uint64_t total = 0;
    for (;;) {
        if (!foundation::execution_cancel::check())
            return std::unexpected(RegularReadError::Cancelled);
        auto const got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(RegularReadError::Failed);
        if (got == 0)
            return total;
        total += static_cast<std::uint64_t>(got);
        if (total > limit)
            return std::unexpected(RegularReadError::TooLarge);
        chunk(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
}

std::expected<std::string, RegularReadError> read_regular_no_follow(std::filesystem::path const& path, std::uint64_t limit)
{
    std::string bytes;
    auto const read = stream_regular_no_follow(path, limit, [&](std::string_view piece) { bytes.append(piece); });
    if (!read)
        return std::unexpected(read.error());
    return bytes;
}

} // namespace template_package_broker
