// The one file-system layer for code that must not follow links, must not overwrite what it did not create and
// must survive a crash: entry kinds by lstat (only symbolic links count as links), opens that refuse a link and
// are checked again on the descriptor, create-new files, renames that never replace, fsync of files and
// folders, and advisory whole-file locks (flock) that belong to an open descriptor, so two descriptors in one
// process exclude each other as two processes do.
//
// Every mutating call (mkdir, create, write, fsync, rename, link, unlink, rmdir) first passes the write-step
// hook, which is empty in the product; crash tests set it to stop a process at a chosen step.
// Blocking file work: the caller's worker thread. Errors name the failed call and its errno.
#pragma once

#include "support/system_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace worker_group {
class WorkerGroup;
}

namespace file_system {

enum class EntryKind {
    Missing,
    RegularFile,
    Directory,
    Link, // a symbolic link, dangling or not
    Other, // a FIFO, socket or device
};

struct EntryInfo {
    EntryKind kind = EntryKind::Missing;
    std::uint64_t size = 0;
};

// The entry's own kind and size (lstat): Missing for ENOENT and ENOTDIR, any other failure an error.
[[nodiscard]] std::expected<EntryInfo, SystemError> entry_info(std::filesystem::path const& path);
[[nodiscard]] std::expected<EntryKind, SystemError> entry_kind(std::filesystem::path const& path);

// The absolute `path` with every symbolic link on it resolved, the last component's included and dangling or not:
// the entry a write through the path reaches. From the first missing component on, the rest is kept as written;
// "." and ".." are applied to what is resolved so far. ELOOP after 40 links.
[[nodiscard]] std::expected<std::filesystem::path, SystemError> resolve_links(std::filesystem::path const& path);

// An open descriptor, closed when the handle goes. Move-only.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd)
        : m_fd(fd)
    {
    }
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(FileHandle const&) = delete;
    FileHandle& operator=(FileHandle const&) = delete;

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] bool is_open() const { return m_fd >= 0; }
    // Hands the descriptor to the caller, who closes it.
    [[nodiscard]] int release();
    void close();

private:
    int m_fd = -1;
};

enum class Access {
    Read,
    ReadWrite,
    WriteOnly,
};

// Opens an existing entry without following a final link (O_NOFOLLOW; a link fails with ELOOP) and without
// blocking on a FIFO. The caller checks what it opened with handle_info.
[[nodiscard]] std::expected<FileHandle, SystemError> open_no_follow(std::filesystem::path const& path, Access access);
// Opens a file for reading and writing, creating it with `mode` when missing, never truncating it and never
// following a final link.
[[nodiscard]] std::expected<FileHandle, SystemError> open_or_create(std::filesystem::path const& path, mode_t mode);
// Creates a file that did not exist (O_CREAT|O_EXCL|O_NOFOLLOW: any entry, a dangling link included, fails with
// EEXIST), with `mode` as the umask narrows it.
[[nodiscard]] std::expected<FileHandle, SystemError> create_new(
    std::filesystem::path const& path, mode_t mode, Access access = Access::WriteOnly);
// The same, relative to an open folder.
[[nodiscard]] std::expected<FileHandle, SystemError> create_new_at(
    int folder_fd, std::string const& name, mode_t mode, Access access = Access::WriteOnly);
// The same with `path` naming the file for the write-step hook.
[[nodiscard]] std::expected<FileHandle, SystemError> create_new_at(
    int folder_fd, std::string const& name, mode_t mode, Access access, std::filesystem::path const& path);
// create_new_at with exactly `mode`, whatever the umask. The mode is set again after the open only when the umask
// took bits from it (an fstat tells): each change of a new file's inode is one more journal write on a file system
// that keeps one.
[[nodiscard]] std::expected<FileHandle, SystemError> create_new_with_mode_at(
    int folder_fd, std::string const& name, mode_t mode, std::filesystem::path const& path);

enum class MissingFolders {
    Refuse,
    Create,
};

// The folder at the absolute `path`, opened one component at a time from the root with
// openat(O_NOFOLLOW|O_DIRECTORY), so a link anywhere on the way, one that replaced a folder after the path was
// checked included, fails the open (ELOOP or ENOTDIR) instead of being followed. Work done relative to the handle
// then stays in that folder whatever happens to the path. A "." or ".." component fails with EINVAL.
// MissingFolders::Create makes each missing folder with mkdirat (`mode` as the umask narrows it) on its parent's
// descriptor. Callers pass a path whose links they resolved and checked.
[[nodiscard]] std::expected<FileHandle, SystemError> open_folder_no_follow(
    std::filesystem::path const& path, MissingFolders missing, mode_t mode = 0777);

// The entry's own kind and size inside an open folder (fstatat without following a link).
[[nodiscard]] std::expected<EntryInfo, SystemError> entry_info_at(int folder_fd, std::string const& name);
// renameat(2) within one open folder, replacing an existing file, then fsync of the folder. `path` names the
// target for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> rename_replace_at(
    int folder_fd, std::string const& from, std::string const& to, std::filesystem::path const& path);
// The same only when nothing stands at `to` (RENAME_NOREPLACE, else linkat + unlinkat for a file), then fsync
// of the folder.
[[nodiscard]] std::expected<void, SystemError> rename_no_replace_at(
    int folder_fd, std::string const& from, std::string const& to, std::filesystem::path const& path);
// open_no_follow relative to an open folder.
[[nodiscard]] std::expected<FileHandle, SystemError> open_no_follow_at(int folder_fd, std::string const& name, Access access);
// link_no_replace within one open folder (linkat); `path` names the target for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> link_no_replace_at(
    int folder_fd, std::string const& from, std::string const& to, std::filesystem::path const& path);
// unlinkat(2) of a file (or link) in an open folder; `path` names it for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> remove_file_at(
    int folder_fd, std::string const& name, std::filesystem::path const& path);
// Flushes an open folder's entries; EINVAL (a file system that cannot) is success. `path` names the folder for
// the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> sync_directory_at(int folder_fd, std::filesystem::path const& path);

// mkdirat(2) of one folder in an open folder, `mode` as the umask narrows it; EEXIST when anything stands there.
// `path` names the new folder for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> make_directory_at(
    int folder_fd, std::string const& name, mode_t mode, std::filesystem::path const& path);
// unlinkat(2) with AT_REMOVEDIR of an empty folder in an open folder; `path` names it for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> remove_directory_at(
    int folder_fd, std::string const& name, std::filesystem::path const& path);
// remove_tree for the entry `name` in an open folder: a file or link is unlinked, a real folder emptied by
// descriptor and removed, and a missing entry is success. `path` names the entry for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> remove_tree_at(
    int folder_fd, std::string const& name, std::filesystem::path const& path, worker_group::WorkerGroup& threads);
// renameat(2) from one open folder to another, replacing an existing file (or empty folder, for a folder) at the
// target as rename(2) does, then fsync of the target folder. A link is moved as the link. `path` names the target
// for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> move_replace_at(int from_folder_fd, std::string const& from_name,
    int to_folder_fd, std::string const& to_name, std::filesystem::path const& path);
// rename_no_replace_at from one open folder to another: EEXIST when anything stands at the target (RENAME_NOREPLACE,
// else linkat + unlinkat for a file and ENOTSUP for a folder), then fsync of the target folder. `path` names the
// target for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> move_no_replace_at(int from_folder_fd, std::string const& from_name,
    int to_folder_fd, std::string const& to_name, std::filesystem::path const& path);
// The entry's own status in an open folder (fstatat without following a link): ENOENT when missing.
[[nodiscard]] std::expected<struct stat, SystemError> entry_status_at(int folder_fd, std::string const& name);

enum class AppendCreation {
    CreateOrKeep, // opens an existing file or creates it
    CreateNew,    // fails with EEXIST when anything stands at the name
};
// Opens the file `name` in an open folder for appending (O_APPEND), creating it with `mode` (as the umask narrows
// it) when missing, without following a final link (ELOOP) or blocking on a FIFO. Anything but a regular file
// fails (EISDIR for a folder, EINVAL otherwise), so nothing but a file in that folder is ever written. `path` names
// the file for the write-step hook only.
[[nodiscard]] std::expected<FileHandle, SystemError> open_append_at(
    int folder_fd, std::string const& name, mode_t mode, AppendCreation creation, std::filesystem::path const& path);
// The whole content of the regular file `name` in an open folder, opened O_NOFOLLOW|O_NONBLOCK and checked on the
// descriptor: a final link fails (ELOOP), a folder EISDIR, a FIFO, socket or device EINVAL without blocking, and a
// file larger than `max_bytes` (when opened or while read) EFBIG.
[[nodiscard]] std::expected<std::string, SystemError> read_regular_file_at(
    int folder_fd, std::string const& name, std::uint64_t max_bytes);

// Gives the open file exactly `mode`, whatever the umask.
[[nodiscard]] std::expected<void, SystemError> set_mode(FileHandle const& file, mode_t mode);
// 0666 as the process umask narrows it: the mode of a new file in a place the user chose, as any of their programs
// would make it. The umask is read once, from /proc/self/status, so no thread ever sets it just to look.
[[nodiscard]] mode_t user_file_mode();

// The kind and size of what the descriptor refers to (fstat).
[[nodiscard]] std::expected<EntryInfo, SystemError> handle_info(FileHandle const& file);

// Reads up to `buffer.size()` bytes (0 at the end), retrying on EINTR.
[[nodiscard]] std::expected<std::size_t, SystemError> read_some(FileHandle const& file, std::span<char> buffer);
// Writes every byte, retrying short writes and EINTR.
[[nodiscard]] std::expected<void, SystemError> write_all(FileHandle const& file, std::string_view bytes);
// Cuts the open file to 0 bytes (a write step), for a rewrite in place.
[[nodiscard]] std::expected<void, SystemError> truncate_file(FileHandle const& file);
[[nodiscard]] std::expected<void, SystemError> sync_file(FileHandle const& file);
// Starts writing the open file's written bytes to disk without waiting for them (sync_file_range(2) WRITE), so a
// later flush of the tree finds little left to write. Durable only once flushed; not a write step (it changes
// nothing a crash could leave), so any thread may call it.
[[nodiscard]] std::expected<void, SystemError> start_writeback(int fd);
// Flushes everything written to the file system that holds the open file or folder (syncfs(2)): one call after a
// tree's last file in place of one fsync per file. `path` names the entry for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> sync_file_system(int fd, std::filesystem::path const& path);
// Flushes a folder's entries (after a rename or create in it). A file system that cannot flush folders says so
// with EINVAL, which is taken as success.
[[nodiscard]] std::expected<void, SystemError> sync_directory(std::filesystem::path const& path);

// One level, with `mode` as the umask narrows it; EEXIST when anything stands at the path.
[[nodiscard]] std::expected<void, SystemError> make_directory(std::filesystem::path const& path, mode_t mode);
// make_directory, then a flush of the parent folder, so the new folder's name survives a crash as its files do.
[[nodiscard]] std::expected<void, SystemError> make_directory_durable(std::filesystem::path const& path, mode_t mode);
// make_directory_durable for each missing level of the path, each with `mode` as the umask narrows it. Levels
// that exist are kept as they are (and followed); a file on the way is ENOTDIR.
[[nodiscard]] std::expected<void, SystemError> make_directories_durable(std::filesystem::path const& path, mode_t mode);
// The same without the flushes: for a tree that is flushed whole afterwards.
[[nodiscard]] std::expected<void, SystemError> make_directories(std::filesystem::path const& path, mode_t mode);
// rename(2), replacing an existing file, then fsync of the target's folder.
[[nodiscard]] std::expected<void, SystemError> rename_replace(
    std::filesystem::path const& from, std::filesystem::path const& to);
// Moves a file or folder only when nothing stands at the target (renameat2 with RENAME_NOREPLACE), then flushes
// both folders. A file system without that flag (EINVAL, ENOSYS) gets link(2) + unlink(2) for a file and a refusal
// (ENOTSUP) for a folder, since a plain rename(2) would replace an empty folder.
[[nodiscard]] std::expected<void, SystemError> rename_no_replace(
    std::filesystem::path const& from, std::filesystem::path const& to);
// Moves a file only when nothing stands at the target (renameat2 with RENAME_NOREPLACE) and flushes nothing: for
// filling a tree that is flushed whole afterwards. Any failure, EXDEV and a file system without the flag
// included, is returned and leaves the source where it was.
[[nodiscard]] std::expected<void, SystemError> move_file_unflushed(
    std::filesystem::path const& from, std::filesystem::path const& to);
// The same between two open folders by entry names, which spares resolving both whole paths again for every
// file of a tree; `to` names the target for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> move_file_unflushed_at(int from_folder_fd, std::string const& from_name,
    int to_folder_fd, std::string const& to_name, std::filesystem::path const& to);
// A second name for an existing file (link(2)): EEXIST when anything, a dangling link included, stands at `to`,
// so a file written under a temporary name appears under its real name whole or not at all. Flushes nothing.
[[nodiscard]] std::expected<void, SystemError> link_no_replace(
    std::filesystem::path const& from, std::filesystem::path const& to);
[[nodiscard]] std::expected<void, SystemError> remove_file(std::filesystem::path const& path);
[[nodiscard]] std::expected<void, SystemError> remove_directory(std::filesystem::path const& path);
// Removes an entry and, for a real folder, everything in it. The walk goes by descriptor (openat, fstatat,
// unlinkat), so links are removed, never followed, even one that replaces a folder while the walk runs (the walk
// then fails). A missing entry is success. The folders' files are unlinked side by side on the caller's `threads`
// (worker_group::folder_walk_group fits), which the walk waits on until they are idle: no task of the group may
// be the one that removes.
[[nodiscard]] std::expected<void, SystemError> remove_tree(
    std::filesystem::path const& path, worker_group::WorkerGroup& threads);

struct DirectoryEntry {
    std::string name;
    EntryKind kind = EntryKind::Missing; // by lstat of the entry
};
// The names in a folder (without "." and ".."), in the order the system lists them, each with its own kind. An
// entry removed while the folder is read is left out, so a listing beside a sweep never fails for it.
[[nodiscard]] std::expected<std::vector<DirectoryEntry>, SystemError> list_directory(std::filesystem::path const& path);
// The same for a folder the caller opened for reading (open_folder_no_follow).
[[nodiscard]] std::expected<std::vector<DirectoryEntry>, SystemError> list_directory_at(int folder_fd);

// Removes the regular files directly in the folder whose names pass `matches`, and answers how many went. The
// folder is opened once without following a link and each entry is looked at and unlinked relative to it, so
// links and folders are left alone and a folder swapped meanwhile redirects nothing. A missing folder: 0.
[[nodiscard]] std::expected<std::size_t, SystemError> remove_files_matching(std::filesystem::path const& folder,
    std::function<bool(std::string_view name)> const& matches);

enum class LockAttempt {
    Taken,
    Busy,
};

// An exclusive advisory lock (flock) on an open file, held until the lock goes.
class FileLock {
public:
    FileLock() = default;
    // Waits for as long as another descriptor holds the lock.
    [[nodiscard]] static std::expected<FileLock, SystemError> lock(FileHandle file);
    // Takes the lock only when it is free; `held` is empty when Busy.
    [[nodiscard]] static std::expected<LockAttempt, SystemError> try_lock(FileHandle file, FileLock& held);

    [[nodiscard]] bool is_held() const { return m_file.is_open(); }
    void release() { m_file.close(); }

private:
    explicit FileLock(FileHandle file)
        : m_file(std::move(file))
    {
    }
    FileHandle m_file;
};

enum class WriteStep {
    MakeDirectory,
    Create,
    Write,
    Sync,
    Rename,
    Link,
    Unlink,
    RemoveDirectory,
    OpenFolder, // before open_folder_no_follow walks to a folder it will write in
};

// Called before each mutating call with its step and path (empty for a write or flush of an open file); false
// fails the step with EIO. Tests only: set it before other threads use the layer, and clear it again.
using WriteStepHook = std::function<bool(WriteStep step, std::filesystem::path const& path)>;
void set_write_step_hook(WriteStepHook hook);

} // namespace file_system
