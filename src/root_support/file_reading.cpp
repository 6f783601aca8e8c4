/*
 * Supplies the file commands with their reads and the texts for read errors. A caller either takes
 * a whole file by path, or opens it and fills buffers from the descriptor with read_fully.
 */
#include "root_support/file_reading.h"

#include "support/system_error.h"

#include <cerrno>
#include <unistd.h>

namespace renderer_fs {

std::expected<file_system::FileHandle, file_system::ReadError> open_for_reading(std::string const& path)
{
    return file_system::open_regular_for_reading(path);
}

// A count below the buffer size tells the caller that the file ended: a buffer of 10 on a file of
// 6 bytes reads 6, then 0, and answers 6. An error discards the count reached so far.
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

std::expected<std::vector<std::uint8_t>, file_system::ReadError> read_whole_file(std::string const& path)
{
    // The page's whole-file reads have no size bound of their own; only a regular file is read, so the read ends.
    auto content = file_system::read_regular_file(path, file_system::NO_READ_BOUND);
    if (!content)
        return std::unexpected(content.error());
    return std::vector<std::uint8_t>(content->begin(), content->end());
}

std::string describe_read_error(file_system::ReadError const& error)
{
    // Only a System refusal is described by its errno here; other refusals bring their own
    // message.
    if (error.refusal == file_system::ReadRefusal::System)
        return os_error_text(error.system.error_number);
    return error.message();
}

} // namespace renderer_fs
