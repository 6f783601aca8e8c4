#include "file_system/file_system_read.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_system {

std::string ReadError::message() const
{
    switch (refusal) {
    case ReadRefusal::NotRegularFile:
        return "not a regular file";
    case ReadRefusal::TooLarge:
        return "file is too large";
    case ReadRefusal::System:
        break;
    }
    return system.message();
}

bool ReadError::is_missing() const
{
    return refusal == ReadRefusal::System && system.call == "open"
        && (system.error_number == ENOENT || system.error_number == ENOTDIR);
}

// The opened entry if it is a regular file; open_no_follow has already made its reads blocking again, as a
// regular file's may be.
static std::expected<FileHandle, ReadError> only_regular(std::expected<FileHandle, SystemError> opened)
{
    if (!opened)
        return std::unexpected(ReadError { .system = opened.error() });
    struct stat info {};
    if (::fstat(opened->fd(), &info) != 0)
        return std::unexpected(ReadError { .system = SystemError { "fstat", errno } });
    // NB: A folder answers as its read would (EISDIR), the failure callers have always seen for one.
    if (S_ISDIR(info.st_mode))
        return std::unexpected(ReadError { .system = SystemError { "read", EISDIR } });
    if (!S_ISREG(info.st_mode))
        return std::unexpected(ReadError { .refusal = ReadRefusal::NotRegularFile });
    return std::move(*opened);
}

std::expected<FileHandle, ReadError> open_regular_for_reading(std::filesystem::path const& path)
{
    return only_regular(open_no_follow(path, Access::Read));
}

std::expected<FileHandle, ReadError> open_regular_for_reading_through_links(std::filesystem::path const& path)
{
    auto const resolved = resolve_links(path);
    if (!resolved)
        return std::unexpected(ReadError { .system = resolved.error() });
    return open_regular_for_reading(*resolved);
}

std::expected<FileHandle, SystemError> open_folder_for_reading(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(SystemError { "open", errno });
    return FileHandle(fd);
}

std::expected<FileHandle, SystemError> open_folder_for_reading_at(int folder_fd, std::string const& name)
{
    int const fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(SystemError { "openat", errno });
    return FileHandle(fd);
}

std::expected<std::string, ReadError> read_rest(FileHandle const& file, std::uint64_t max_bytes)
{
    // The reported size is only a hint for the first read: files in /proc report 0, and a file may grow while it
    // is read. One byte past the bound is asked for, so a file of exactly the bound is not refused.
    struct stat info {};
    std::uint64_t hint = ::fstat(file.fd(), &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    static constexpr std::uint64_t MIN_CHUNK = 64 * 1024;
    std::string content;
    while (true) {
        std::uint64_t const start = content.size();
        // The string's capacity grows geometrically, so reading on in chunks past the hint stays linear.
        std::uint64_t want = start < hint ? hint - start + 1 : MIN_CHUNK;
        if (max_bytes != NO_READ_BOUND)
            want = std::min(want, max_bytes - start + 1);
        content.resize(static_cast<std::size_t>(start + want));
        auto const got = read_some(file, std::span(content).subspan(static_cast<std::size_t>(start)));
        if (!got)
            return std::unexpected(ReadError { .system = got.error() });
        content.resize(static_cast<std::size_t>(start + *got));
        if (content.size() > max_bytes)
            return std::unexpected(ReadError { .refusal = ReadRefusal::TooLarge });
        if (*got == 0)
            return content;
    }
}

std::expected<std::string, ReadError> read_regular_file(std::filesystem::path const& path, std::uint64_t max_bytes)
{
    auto const file = open_regular_for_reading(path);
    if (!file)
        return std::unexpected(file.error());
    return read_rest(*file, max_bytes);
}

std::expected<std::string, ReadError> read_regular_file_through_links(
    std::filesystem::path const& path, std::uint64_t max_bytes)
{
    auto const resolved = resolve_links(path);
    if (!resolved)
        return std::unexpected(ReadError { .system = resolved.error() });
    return read_regular_file(*resolved, max_bytes);
}

} // namespace file_system
