// Whole-entry calls of the file-system layer relative to an open folder: folders made and removed, entries moved
// between folders, statuses, appends and bounded reads, each on the final name without following a link there.
#include "file_system/file_system.h"

#include "file_system/file_system_read.h"
#include "file_system/file_system_step.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_system {

// Creates, removes, moves, appends to and reads single entries named relative to an open folder
// descriptor. Calls that can change the folder first ask pass_step, whose refusal returns before
// the system call is made; the path they take names the entry for that hook, while the descriptor
// and name decide what is touched. The append and read calls open first and then check the kind
// through the handle, so the check and the later use concern the same file even if the name is
// replaced.
std::expected<void, SystemError> make_directory_at(
    int folder_fd, std::string const& name, mode_t mode, std::filesystem::path const& path)
{
    if (auto passed = pass_step(WriteStep::MakeDirectory, path, "mkdirat"); !passed)
        return passed;
    if (::mkdirat(folder_fd, name.c_str(), mode) != 0)
        return std::unexpected(SystemError { "mkdirat", errno });
    return {};
}

// AT_REMOVEDIR removes only an empty folder, so a caller has to empty it first; a file or link
// under the name fails with ENOTDIR.
std::expected<void, SystemError> remove_directory_at(int folder_fd, std::string const& name, std::filesystem::path const& path)
{
    if (auto passed = pass_step(WriteStep::RemoveDirectory, path, "unlinkat"); !passed)
        return passed;
    if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(SystemError { "unlinkat", errno });
    return {};
}

// An existing file at the target is replaced in one step, so a reader of that name finds the old
// or the new one.
std::expected<void, SystemError> move_replace_at(int from_folder_fd, std::string const& from_name, int to_folder_fd,
    std::string const& to_name, std::filesystem::path const& path)
{
    if (auto passed = pass_step(WriteStep::Rename, path, "renameat"); !passed)
        return passed;
    if (::renameat(from_folder_fd, from_name.c_str(), to_folder_fd, to_name.c_str()) != 0)
        return std::unexpected(SystemError { "renameat", errno });
    // An error from this flush arrives after the rename took effect, so failure here does not mean
    // the entry is still under its old name.
    return sync_directory_at(to_folder_fd, path.parent_path());
}

// A missing entry is an ENOENT error here, not an empty result as in modified_time_at.
std::expected<struct stat, SystemError> entry_status_at(int folder_fd, std::string const& name)
{
    struct stat status {};
    if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(SystemError { "fstatat", errno });
    return status;
}

// Needed after a no-follow open, which refuses links but can still succeed on a folder, FIFO or
// device. A folder gives EISDIR, anything else that is not a regular file EINVAL.
std::expected<void, SystemError> require_regular_file(FileHandle const& file)
{
    auto info = handle_info(file);
    if (!info)
        return std::unexpected(info.error());
    if (info->kind == EntryKind::Directory)
        return std::unexpected(SystemError { "fstat", EISDIR });
    if (info->kind != EntryKind::RegularFile)
        return std::unexpected(SystemError { "fstat", EINVAL });
    return {};
}

std::expected<FileHandle, SystemError> open_append_at(
    int folder_fd, std::string const& name, mode_t mode, AppendCreation creation, std::filesystem::path const& path)
{
    if (auto passed = pass_step(WriteStep::Create, path, "openat"); !passed)
        return std::unexpected(passed.error());
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no reader.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // With O_EXCL an existing name fails with EEXIST; otherwise the existing file is opened and
    // mode is ignored.
    if (creation == AppendCreation::CreateNew)
        flags |= O_EXCL;
    // The flags go along because with_blocking_io sets them again without O_NONBLOCK; O_APPEND has
    // to be among them or it would be cleared.
    auto file = with_blocking_io(::openat(folder_fd, name.c_str(), flags, mode), flags, "openat");
    if (!file)
        return file;
    if (auto regular = require_regular_file(*file); !regular)
        return std::unexpected(regular.error());
    return file;
}

std::expected<std::string, SystemError> read_regular_file_at(int folder_fd, std::string const& name, std::uint64_t max_bytes)
{
    auto file = open_no_follow_at(folder_fd, name, Access::Read);
    if (!file)
        return std::unexpected(file.error());
    if (auto regular = require_regular_file(*file); !regular)
        return std::unexpected(regular.error());
    auto info = handle_info(*file);
    if (!info)
        return std::unexpected(info.error());
    // The limit is inclusive: with max_bytes 4096, a 4096-byte file passes and one of 4097 is
    // refused before any read.
    if (info->size > max_bytes)
        return std::unexpected(SystemError { "fstat", EFBIG });
    // NB: The size is only a start: the file may grow while it is read, so the bound is kept on what arrives.
    auto content = read_rest(*file, max_bytes);
    // Growth past the limit gives the same EFBIG as the size check, so callers test one error
    // number for both.
    if (!content && content.error().refusal == ReadRefusal::TooLarge)
        return std::unexpected(SystemError { "read", EFBIG });
    if (!content)
        return std::unexpected(content.error().system);
    return std::move(*content);
}

} // namespace file_system
