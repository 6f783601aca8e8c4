#include "app/root_support/file_reading.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace renderer_fs {

std::expected<UniqueFd, int> open_for_reading(std::string const& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::unexpected(errno);
    return fd;
}

std::expected<std::size_t, int> read_fully(int fd, std::span<std::uint8_t> buffer)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t count = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::unexpected(errno);
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    return filled;
}

std::expected<std::vector<std::uint8_t>, int> read_whole_file(std::string const& path)
{
    auto fd = open_for_reading(path);
    if (!fd)
        return std::unexpected(fd.error());
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0)
        return std::unexpected(errno);

    // The reported size is only a hint: files in /proc report 0, and a file may grow while it is read.
    static constexpr std::size_t MIN_CHUNK = 64 * 1024;
    std::vector<std::uint8_t> content;
    std::size_t hint = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    while (true) {
        std::size_t start = content.size();
        std::size_t want = start < hint ? hint - start + 1 : std::max(MIN_CHUNK, start);
        content.resize(start + want);
        auto got = read_fully(fd->get(), std::span(content).subspan(start, want));
        if (!got)
            return std::unexpected(got.error());
        content.resize(start + *got);
        if (*got < want)
            return content;
    }
}

} // namespace renderer_fs
