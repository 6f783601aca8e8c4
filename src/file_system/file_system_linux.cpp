#include "file_system/file_system.h"

#include "file_system/file_system_below.h"
#include "file_system/file_system_read.h"
#include "file_system/file_system_step.h"
#include "support/worker_group.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace file_system {

static WriteStepHook& write_step_hook()
{
    static WriteStepHook hook;
    return hook;
}

std::expected<void, SystemError> pass_step(WriteStep step, std::filesystem::path const& path, char const* call)
{
    auto const& hook = write_step_hook();
    if (!hook)
        return {};
    // NB: A removal's threads meet the hook too; a test's hook is written for one caller at a time.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    if (!hook(step, path))
        return std::unexpected(SystemError { call, EIO });
    return {};
}

EntryKind kind_of_mode(mode_t mode)
{
    if (S_ISLNK(mode))
        return EntryKind::Link;
    if (S_ISDIR(mode))
        return EntryKind::Directory;
    if (S_ISREG(mode))
        return EntryKind::RegularFile;
    return EntryKind::Other;
}

int open_flags(Access access)
{
    switch (access) {
    case Access::Read:
        return O_RDONLY;
    case Access::ReadWrite:
        return O_RDWR;
    case Access::WriteOnly:
        return O_WRONLY;
    }
    std::unreachable();
}

// A no-follow open may not block on a FIFO; once open, reads and writes block as usual.
std::expected<FileHandle, SystemError> with_blocking_io(int fd, int flags, char const* call)
{
    if (fd < 0)
        return std::unexpected(SystemError { call, errno });
    FileHandle file(fd);
    // NB: F_SETFL takes only the status flags from its argument and ignores the access mode and the open-time
    // flags (O_CREAT, O_NOFOLLOW, O_CLOEXEC...), so the open's flags less O_NONBLOCK are exactly what to set.
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(SystemError { "fcntl", errno });
    return file;
}

namespace {

std::filesystem::path folder_of(std::filesystem::path const& path)
{
    auto folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

std::expected<FileHandle, SystemError> created(int fd)
{
    if (fd < 0)
        return std::unexpected(SystemError { "open", errno });
    return FileHandle(fd);
}

// `listed`: the entry's kind as its folder's listing gave it, when it gave one.
std::expected<void, SystemError> remove_entry_at(int folder, std::string const& name, std::filesystem::path const& path,
    std::optional<EntryKind> listed = std::nullopt);

// A name in a folder listing, with the kind the listing itself gives (DT_UNKNOWN when the file system gives none).
struct ListedName {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

// The kind a listing gives for an entry; nothing when only a look at the entry can tell.
std::optional<EntryKind> kind_of_listed(unsigned char type)
{
    switch (type) {
    case DT_REG: return EntryKind::RegularFile;
    case DT_DIR: return EntryKind::Directory;
    case DT_LNK: return EntryKind::Link;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK: return EntryKind::Other;
    default: return std::nullopt;
    }
}

// The names in the folder open at `folder` (without "." and ".."), read through a duplicate of the descriptor so
// the caller's stays open and positioned for the *at calls that follow.
std::expected<std::vector<ListedName>, SystemError> names_at(int folder)
{
    int const listing = ::dup(folder);
    if (listing < 0)
        return std::unexpected(SystemError { "dup", errno });
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        int const error = errno;
        ::close(listing);
        return std::unexpected(SystemError { "fdopendir", error });
    }
    std::vector<ListedName> names;
    for (;;) {
        errno = 0;
        dirent const* entry = ::readdir(entries);
        if (!entry)
            break;
        std::string_view const name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back({ std::string(name), entry->d_type });
    }
    int const read_error = errno;
    ::closedir(entries);
    if (read_error != 0)
        return std::unexpected(SystemError { "readdir", read_error });
    return names;
}

// Empties the folder open at `folder` (`path` names it for the hook) of what is left after the files below it
// are gone: every entry is looked at and removed relative to the descriptor, so a folder swapped for a link while
// the walk runs is never entered.
std::expected<void, SystemError> remove_remaining_at(int folder, std::filesystem::path const& path)
{
    auto const names = names_at(folder);
    if (!names)
        return std::unexpected(names.error());
    for (auto const& [name, type] : *names) {
        auto removed = remove_entry_at(folder, name, path / name, kind_of_listed(type));
        if (!removed)
            return removed;
    }
    return {};
}

// NB: A tree's files go fastest when its folders are emptied side by side (worker_group::folder_walk_group).
struct FileRemoval {
    explicit FileRemoval(worker_group::WorkerGroup& group)
        : threads(group)
    {
    }

    worker_group::WorkerGroup& threads; // the caller's; the walk waits on it before the removal goes
    std::mutex mutex;
    std::optional<SystemError> failure; // the first met, guarded by mutex

    void fail(SystemError error)
    {
        std::lock_guard lock(mutex);
        if (!failure)
            failure = error;
    }
    [[nodiscard]] bool failed()
    {
        std::lock_guard lock(mutex);
        return failure.has_value();
    }
};

// Unlinks every entry below the open folder that its listing names as no folder, each folder's on whichever
// thread is free; the folders stay for the walk that removes them afterwards, and so does anything the listing
// gives no kind for or that could not be opened as a folder (ELOOP: swapped for a link), which that walk looks at.
void unlink_files_below(FileRemoval& removal, FileHandle folder, std::filesystem::path const& path)
{
    if (removal.failed())
        return;
    auto const names = names_at(folder.fd());
    if (!names) {
        removal.fail(names.error());
        return;
    }
    for (auto const& [name, type] : *names) {
        auto const kind = kind_of_listed(type);
        if (!kind)
            continue;
        if (*kind == EntryKind::Directory) {
            auto below = open_folder_for_reading_at(folder.fd(), name);
            if (!below)
                continue;
            removal.threads.submit([&removal, below = std::move(*below), below_path = path / name]() mutable {
                unlink_files_below(removal, std::move(below), below_path);
            });
            continue;
        }
        auto removed = remove_entry_at(folder.fd(), name, path / name, kind);
        if (!removed) {
            removal.fail(removed.error());
            return;
        }
    }
}

// Unlinks the files of the whole tree below the folder open at `folder`, side by side; its folders stay.
std::expected<void, SystemError> unlink_tree_files(
    int folder, std::filesystem::path const& path, worker_group::WorkerGroup& threads)
{
    // NB: A descriptor of its own, so this walk's listing leaves the caller's listing position where it was.
    int const walked = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (walked < 0)
        return std::unexpected(SystemError { "openat", errno });
    FileRemoval removal(threads);
    unlink_files_below(removal, FileHandle(walked), path);
    removal.threads.wait();
    if (removal.failure)
        return std::unexpected(*removal.failure);
    return {};
}

// Empties the folder open at `folder`: first the files of its whole tree, then its folders.
std::expected<void, SystemError> remove_contents_at(
    int folder, std::filesystem::path const& path, worker_group::WorkerGroup& threads)
{
    auto unlinked = unlink_tree_files(folder, path, threads);
    if (!unlinked)
        return unlinked;
    return remove_remaining_at(folder, path);
}

std::expected<void, SystemError> remove_entry_at(int folder, std::string const& name, std::filesystem::path const& path,
    std::optional<EntryKind> listed)
{
    // NB: An entry the listing names as no folder is unlinked without a look first: unlinkat never follows a link
    // and never removes a folder, so one swapped in meanwhile fails it (EISDIR) and is then looked at below.
    if (listed && *listed != EntryKind::Directory) {
        auto passed = pass_step(WriteStep::Unlink, path, "unlinkat");
        if (!passed)
            return passed;
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
            return {};
        if (errno != EISDIR && errno != EPERM)
            return std::unexpected(SystemError { "unlinkat", errno });
    }
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(SystemError { "fstatat", errno });
    }
    if (!S_ISDIR(status.st_mode)) {
        auto passed = pass_step(WriteStep::Unlink, path, "unlinkat");
        if (!passed)
            return passed;
        if (::unlinkat(folder, name.c_str(), 0) != 0)
            return std::unexpected(SystemError { "unlinkat", errno });
        return {};
    }
    // NB: O_NOFOLLOW: a folder replaced by a link since the look fails here instead of being entered.
    auto const child = open_folder_for_reading_at(folder, name);
    if (!child)
        return std::unexpected(child.error());
    auto emptied = remove_remaining_at(child->fd(), path);
    if (!emptied)
        return emptied;
    auto passed = pass_step(WriteStep::RemoveDirectory, path, "unlinkat");
    if (!passed)
        return passed;
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(SystemError { "unlinkat", errno });
    return {};
}

} // namespace

std::expected<std::vector<DirectoryEntry>, SystemError> list_directory_at(int folder_fd)
{
    // NB: The listing's duplicate shares the descriptor's position, which an earlier listing left at the end.
    if (::lseek(folder_fd, 0, SEEK_SET) != 0)
        return std::unexpected(SystemError { "lseek", errno });
    auto names = names_at(folder_fd);
    if (!names)
        return std::unexpected(names.error());
    std::vector<DirectoryEntry> entries;
    entries.reserve(names->size());
    for (auto& [name, type] : *names) {
        // NB: The kind the listing gives is as current as a look would be a moment later; only an entry it gives
        // none for is looked at.
        if (auto const kind = kind_of_listed(type)) {
            entries.push_back({ std::move(name), *kind });
            continue;
        }
        struct stat status {};
        if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // removed since it was read
            return std::unexpected(SystemError { "fstatat", errno });
        }
        entries.push_back({ std::move(name), kind_of_mode(status.st_mode) });
    }
    return entries;
}

std::expected<void, SystemError> remove_tree_at(
    int folder_fd, std::string const& name, std::filesystem::path const& path, worker_group::WorkerGroup& threads)
{
    // NB: Anything but a real folder (a link, a file, nothing) is left to remove_entry_at, which looks at it.
    if (auto const child = open_folder_for_reading_at(folder_fd, name)) {
        auto unlinked = unlink_tree_files(child->fd(), path, threads);
        if (!unlinked)
            return unlinked;
    }
    return remove_entry_at(folder_fd, name, path);
}

void set_write_step_hook(WriteStepHook hook) { write_step_hook() = std::move(hook); }

std::expected<EntryInfo, SystemError> entry_info(std::filesystem::path const& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return EntryInfo {};
        return std::unexpected(SystemError { "lstat", errno });
    }
    return EntryInfo { kind_of_mode(status.st_mode), static_cast<std::uint64_t>(status.st_size) };
}

std::expected<EntryKind, SystemError> entry_kind(std::filesystem::path const& path)
{
    auto info = entry_info(path);
    if (!info)
        return std::unexpected(info.error());
    return info->kind;
}

FileHandle::~FileHandle() { close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept
    : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

int FileHandle::release()
{
    int const fd = m_fd;
    m_fd = -1;
    return fd;
}

std::expected<void, SystemError> set_mode(FileHandle const& file, mode_t mode)
{
    if (::fchmod(file.fd(), mode) != 0)
        return std::unexpected(SystemError { "fchmod", errno });
    return {};
}

void FileHandle::close()
{
    // NB: On Linux the descriptor is released even when close() reports EINTR, so it is never retried.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::expected<FileHandle, SystemError> open_no_follow(std::filesystem::path const& path, Access access)
{
    int const flags = open_flags(access) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    return with_blocking_io(::open(path.c_str(), flags), flags, "open");
}

std::expected<FileHandle, SystemError> open_or_create(std::filesystem::path const& path, mode_t mode)
{
    auto passed = pass_step(WriteStep::Create, path, "open");
    if (!passed)
        return std::unexpected(passed.error());
    int const flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    return with_blocking_io(::open(path.c_str(), flags, mode), flags, "open");
}

std::expected<FileHandle, SystemError> create_new(std::filesystem::path const& path, mode_t mode, Access access)
{
    auto passed = pass_step(WriteStep::Create, path, "open");
    if (!passed)
        return std::unexpected(passed.error());
    return created(::open(path.c_str(), open_flags(access) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

std::expected<FileHandle, SystemError> create_new_at(int folder_fd, std::string const& name, mode_t mode, Access access)
{
    return create_new_at(folder_fd, name, mode, access, name);
}

std::expected<FileHandle, SystemError> create_new_at(
    int folder_fd, std::string const& name, mode_t mode, Access access, std::filesystem::path const& path)
{
    auto passed = pass_step(WriteStep::Create, path, "openat");
    if (!passed)
        return std::unexpected(passed.error());
    return created(
        ::openat(folder_fd, name.c_str(), open_flags(access) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

std::expected<FileHandle, SystemError> create_new_with_mode_at(
    int folder_fd, std::string const& name, mode_t mode, std::filesystem::path const& path)
{
    auto created = create_new_at(folder_fd, name, mode, Access::WriteOnly, path);
    if (!created)
        return created;
    struct stat status {};
    if (::fstat(created->fd(), &status) == 0 && (status.st_mode & 07777) == mode)
        return created;
    if (auto set = set_mode(*created, mode); !set) {
        (void)remove_file_at(folder_fd, name, path); // the mode's own error counts
        return std::unexpected(set.error());
    }
    return created;
}

std::expected<EntryInfo, SystemError> handle_info(FileHandle const& file)
{
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0)
        return std::unexpected(SystemError { "fstat", errno });
    return EntryInfo { kind_of_mode(status.st_mode), static_cast<std::uint64_t>(status.st_size) };
}

std::expected<std::size_t, SystemError> read_some(FileHandle const& file, std::span<char> buffer)
{
    for (;;) {
        ssize_t const got = ::read(file.fd(), buffer.data(), buffer.size());
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return std::unexpected(SystemError { "read", errno });
    }
}

std::expected<void, SystemError> write_all(FileHandle const& file, std::string_view bytes)
{
    auto passed = pass_step(WriteStep::Write, {}, "write");
    if (!passed)
        return passed;
    while (!bytes.empty()) {
        ssize_t const written = ::write(file.fd(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(SystemError { "write", errno });
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, SystemError> truncate_file(FileHandle const& file)
{
    auto passed = pass_step(WriteStep::Write, {}, "ftruncate");
    if (!passed)
        return passed;
    if (::ftruncate(file.fd(), 0) != 0)
        return std::unexpected(SystemError { "ftruncate", errno });
    return {};
}

std::expected<void, SystemError> sync_file(FileHandle const& file)
{
    auto passed = pass_step(WriteStep::Sync, {}, "fsync");
    if (!passed)
        return passed;
    if (::fsync(file.fd()) != 0)
        return std::unexpected(SystemError { "fsync", errno });
    return {};
}

std::expected<void, SystemError> start_writeback(int fd)
{
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        return std::unexpected(SystemError { "sync_file_range", errno });
    return {};
}

std::expected<void, SystemError> sync_file_system(int fd, std::filesystem::path const& path)
{
    auto passed = pass_step(WriteStep::Sync, path, "syncfs");
    if (!passed)
        return passed;
    if (::syncfs(fd) != 0)
        return std::unexpected(SystemError { "syncfs", errno });
    return {};
}

std::expected<void, SystemError> sync_directory(std::filesystem::path const& path)
{
    auto passed = pass_step(WriteStep::Sync, path, "fsync");
    if (!passed)
        return passed;
    int const fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(SystemError { "open", errno });
    FileHandle folder(fd);
    if (::fsync(fd) != 0 && errno != EINVAL)
        return std::unexpected(SystemError { "fsync", errno });
    return {};
}

std::expected<void, SystemError> make_directory(std::filesystem::path const& path, mode_t mode)
{
    auto passed = pass_step(WriteStep::MakeDirectory, path, "mkdir");
    if (!passed)
        return passed;
    if (::mkdir(path.c_str(), mode) != 0)
        return std::unexpected(SystemError { "mkdir", errno });
    return {};
}

std::expected<void, SystemError> make_directory_durable(std::filesystem::path const& path, mode_t mode)
{
    if (auto made = make_directory(path, mode); !made)
        return made;
    return sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

static std::expected<void, SystemError> make_missing_directories(
    std::filesystem::path const& path, mode_t mode, bool flush_parents)
{
    std::filesystem::path built;
    for (auto const& part : path) {
        built /= part;
        // NB: Levels that exist are followed (a home folder may sit below a link); only missing ones are made.
        struct stat status {};
        if (::stat(built.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode))
                return std::unexpected(SystemError { "mkdir", ENOTDIR });
            continue;
        }
        if (errno != ENOENT)
            return std::unexpected(SystemError { "stat", errno });
        if (auto made = flush_parents ? make_directory_durable(built, mode) : make_directory(built, mode);
            !made && made.error().error_number != EEXIST)
            return made;
    }
    return {};
}

std::expected<void, SystemError> make_directories(std::filesystem::path const& path, mode_t mode)
{
    return make_missing_directories(path, mode, false);
}

std::expected<void, SystemError> make_directories_durable(std::filesystem::path const& path, mode_t mode)
{
    return make_missing_directories(path, mode, true);
}

std::expected<void, SystemError> rename_replace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    auto passed = pass_step(WriteStep::Rename, to, "rename");
    if (!passed)
        return passed;
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(SystemError { "rename", errno });
    // For power loss: the rename is only durable once its folder is flushed.
    return sync_directory(folder_of(to));
}

std::expected<void, SystemError> rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    auto passed = pass_step(WriteStep::Rename, to, "renameat2");
    if (!passed)
        return passed;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            return std::unexpected(SystemError { "renameat2", errno });
        auto kind = entry_kind(from);
        if (!kind)
            return std::unexpected(kind.error());
        // NB: link(2) refuses an existing target; rename(2) would replace an empty folder, so folders are refused.
        if (*kind == EntryKind::Directory)
            return std::unexpected(SystemError { "renameat2", ENOTSUP });
        auto linked = pass_step(WriteStep::Link, to, "link");
        if (!linked)
            return linked;
        if (::link(from.c_str(), to.c_str()) != 0)
            return std::unexpected(SystemError { "link", errno });
        auto unlinked = remove_file(from);
        if (!unlinked) {
            (void)::unlink(to.c_str()); // a failed move leaves only its source
            return unlinked;
        }
    }
    auto synced = sync_directory(folder_of(to));
    if (!synced)
        return synced;
    if (folder_of(from) == folder_of(to))
        return {};
    return sync_directory(folder_of(from));
}

static std::expected<void, SystemError> move_unflushed(int from_folder_fd, char const* from, int to_folder_fd,
    char const* to, std::filesystem::path const& hook_path)
{
    auto passed = pass_step(WriteStep::Rename, hook_path, "renameat2");
    if (!passed)
        return passed;
    if (::renameat2(from_folder_fd, from, to_folder_fd, to, RENAME_NOREPLACE) != 0)
        return std::unexpected(SystemError { "renameat2", errno });
    return {};
}

std::expected<void, SystemError> move_file_unflushed(std::filesystem::path const& from, std::filesystem::path const& to)
{
    return move_unflushed(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), to);
}

std::expected<void, SystemError> move_file_unflushed_at(int from_folder_fd, std::string const& from_name,
    int to_folder_fd, std::string const& to_name, std::filesystem::path const& to)
{
    return move_unflushed(from_folder_fd, from_name.c_str(), to_folder_fd, to_name.c_str(), to);
}

std::expected<void, SystemError> link_no_replace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    auto passed = pass_step(WriteStep::Link, to, "link");
    if (!passed)
        return passed;
    if (::link(from.c_str(), to.c_str()) != 0)
        return std::unexpected(SystemError { "link", errno });
    return {};
}

std::expected<void, SystemError> remove_file(std::filesystem::path const& path)
{
    auto passed = pass_step(WriteStep::Unlink, path, "unlink");
    if (!passed)
        return passed;
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(SystemError { "unlink", errno });
    return {};
}

std::expected<void, SystemError> remove_directory(std::filesystem::path const& path)
{
    auto passed = pass_step(WriteStep::RemoveDirectory, path, "rmdir");
    if (!passed)
        return passed;
    if (::rmdir(path.c_str()) != 0)
        return std::unexpected(SystemError { "rmdir", errno });
    return {};
}

std::expected<void, SystemError> remove_tree(std::filesystem::path const& path, worker_group::WorkerGroup& threads)
{
    auto kind = entry_kind(path);
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind == EntryKind::Missing)
        return {};
    if (*kind != EntryKind::Directory)
        return remove_file(path);
    int const folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return std::unexpected(SystemError { "open", errno });
    FileHandle const open_folder(folder);
    auto emptied = remove_contents_at(folder, path, threads);
    if (!emptied)
        return emptied;
    return remove_directory(path);
}

std::expected<std::vector<DirectoryEntry>, SystemError> list_directory(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(SystemError { "open", errno });
    FileHandle const open_folder(fd);
    return list_directory_at(fd);
}

std::expected<std::size_t, SystemError> remove_files_matching(std::filesystem::path const& folder,
    std::function<bool(std::string_view name)> const& matches)
{
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        return std::unexpected(SystemError { "open", errno });
    }
    FileHandle const open_folder(fd);
    auto const names = names_at(fd);
    if (!names)
        return std::unexpected(names.error());
    std::size_t removed = 0;
    for (auto const& [name, type] : *names) {
        if (!matches(name))
            continue;
        struct stat status {};
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            continue; // gone meanwhile, or not a file of ours
        auto passed = pass_step(WriteStep::Unlink, folder / name, "unlinkat");
        if (!passed)
            return std::unexpected(passed.error());
        if (::unlinkat(fd, name.c_str(), 0) != 0) {
            if (errno == ENOENT)
                continue;
            return std::unexpected(SystemError { "unlinkat", errno });
        }
        ++removed;
    }
    return removed;
}

std::expected<FileLock, SystemError> FileLock::lock(FileHandle file)
{
    while (::flock(file.fd(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::unexpected(SystemError { "flock", errno });
    }
    return FileLock(std::move(file));
}

std::expected<LockAttempt, SystemError> FileLock::try_lock(FileHandle file, FileLock& held)
{
    while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return LockAttempt::Busy;
        if (errno != EINTR)
            return std::unexpected(SystemError { "flock", errno });
    }
    held = FileLock(std::move(file));
    return LockAttempt::Taken;
}

} // namespace file_system
