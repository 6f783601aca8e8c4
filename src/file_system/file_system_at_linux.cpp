// The calls of the file-system layer that work relative to an open folder, and the no-follow walk that opens one.
#include "file_system/file_system.h"

#include "file_system/file_system_step.h"

#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace file_system {

namespace {

// A failed fstatat counts as no link. The call may overwrite errno, so the caller saves its own
// error first.
bool is_link_at(int folder_fd, char const* name)
{
    struct stat status {};
    return ::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// One step of the walk. The last folder is opened for reading, so it can be flushed and listed; the ones on the
// way only as a place (O_PATH), which needs no read permission.
int open_step(int folder_fd, char const* name, bool last)
{
    int const flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY : O_PATH);
    return ::openat(folder_fd, name, flags);
}

} // namespace

// Each component is opened on the descriptor of the one before it, so no name is looked up twice
// from the root. For "/a/b" that is "/" and "a" as places and "b" for reading.
std::expected<FileHandle, SystemError> open_folder_no_follow(
    std::filesystem::path const& path, MissingFolders missing, mode_t mode)
{
    if (!path.is_absolute())
        return std::unexpected(SystemError { "openat", EINVAL });
    std::vector<std::string> names;
    // A path such as "/a/b/" yields "a", "b" and an empty part; the empty one must go, or "b"
    // would not count as the last folder.
    for (auto const& part : path.relative_path()) {
        if (part.empty())
            continue; // a trailing separator
        if (part == "." || part == "..")
            return std::unexpected(SystemError { "openat", EINVAL });
        names.push_back(part.native());
    }
    // Passed once the path is known to be well formed and before anything is opened, also when
    // missing folders are refused.
    if (auto passed = pass_step(WriteStep::OpenFolder, path, "openat"); !passed)
        return std::unexpected(passed.error());
    // For the path "/" there are no names, so the root is itself the last folder and is opened for
    // reading.
    FileHandle folder(open_step(AT_FDCWD, "/", names.empty()));
    if (!folder.is_open())
        return std::unexpected(SystemError { "open", errno });
    // Only tells the hook which folder is being made; every open and mkdirat goes by descriptor
    // and single name.
    std::filesystem::path reached("/");
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto const* name = names[i].c_str();
        bool const last = i + 1 == names.size();
        reached /= names[i];
        int next = open_step(folder.fd(), name, last);
        if (next < 0 && errno == ENOENT && missing == MissingFolders::Create) {
            if (auto passed = pass_step(WriteStep::MakeDirectory, reached, "mkdirat"); !passed)
                return std::unexpected(passed.error());
            // EEXIST means another process made the entry since the failed open. The second open
            // then decides, and still refuses a link or a file.
            if (::mkdirat(folder.fd(), name, mode) != 0 && errno != EEXIST)
                return std::unexpected(SystemError { "mkdirat", errno });
            next = open_step(folder.fd(), name, last);
        }
        if (next < 0) {
            // Saved before is_link_at, whose fstatat can change errno.
            int const error = errno;
            // NB: O_DIRECTORY answers ENOTDIR for a link before O_NOFOLLOW answers ELOOP; a link says ELOOP here.
            if (error == ENOTDIR && is_link_at(folder.fd(), name))
                return std::unexpected(SystemError { "openat", ELOOP });
            return std::unexpected(SystemError { "openat", error });
        }
        // The parent has to stay open until here, since the mkdirat, the second open and the link
        // check all work on it.
        folder = FileHandle(next);
    }
    return folder;
}

// Pushes the components in reverse, because the walk takes from the back: "a/b" goes in as "b",
// "a" and comes out as "a", "b". What was pending stays beneath, so a link's target is walked
// before the rest of the path.
static void push_components(std::vector<std::string>& pending, std::filesystem::path const& path)
{
    std::vector<std::string> names;
    for (auto const& part : path.relative_path())
        names.push_back(part.native());
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

// `current` holds the part already resolved. For "/a/l/c" with l pointing to "../x", the walk
// reaches "/a", replaces l by ".." and "x", steps back to "/", and ends at "/x/c".
std::expected<std::filesystem::path, SystemError> resolve_links(std::filesystem::path const& path)
{
    constexpr int MAX_LINKS = 40;
    if (!path.is_absolute())
        return std::unexpected(SystemError { "readlink", EINVAL });
    std::vector<std::string> pending; // the components still to walk, the next one last
    push_components(pending, path);
    std::filesystem::path current("/");
    bool missing = false;
    int links = 0;
    while (!pending.empty()) {
        auto const name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        // Links before this point are already replaced, so the parent by text is the real parent.
        // At "/" the path stays "/".
        if (name == "..") {
            current = current.parent_path();
            continue;
        }
        auto next = current / name;
        struct stat status {};
        // After the first missing component lstat is no longer called, and errno is read only when
        // it was. ENOTDIR counts as missing too: a file stands where a folder is needed.
        if (missing || ::lstat(next.c_str(), &status) != 0) {
            if (!missing && errno != ENOENT && errno != ENOTDIR)
                return std::unexpected(SystemError { "lstat", errno });
            missing = true;
            current = std::move(next);
            continue;
        }
        if (!S_ISLNK(status.st_mode)) {
            current = std::move(next);
            continue;
        }
        // Counted over the whole walk, not per component, so links that point at each other end
        // with ELOOP at the 41st.
        if (++links > MAX_LINKS)
            return std::unexpected(SystemError { "readlink", ELOOP });
        std::array<char, PATH_MAX> target {};
        auto const length = ::readlink(next.c_str(), target.data(), target.size());
        if (length < 0)
            return std::unexpected(SystemError { "readlink", errno });
        // readlink writes no terminating zero, so the string is cut by the returned length.
        std::filesystem::path const pointed(std::string(target.data(), static_cast<std::size_t>(length)));
        // A relative target goes on from `current`, which is still the folder holding the link, as
        // the link's own name was not appended.
        if (pointed.is_absolute())
            current = "/";
        push_components(pending, pointed);
    }
    return current;
}

std::expected<EntryInfo, SystemError> entry_info_at(int folder_fd, std::string const& name)
{
    struct stat status {};
    if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // The default EntryInfo is Missing with size 0, so a caller has to look at the kind as
        // well as at the error.
        if (errno == ENOENT || errno == ENOTDIR)
            return EntryInfo {};
        return std::unexpected(SystemError { "fstatat", errno });
    }
    return EntryInfo { kind_of_mode(status.st_mode), static_cast<std::uint64_t>(status.st_size) };
}

// The failed call's name tells how far it got: after "renameat" the target is untouched, after
// "fsync" the new file already stands there. write_file_atomically_in_with_names removes its
// temporary file only in the first case.
std::expected<void, SystemError> rename_replace_at(
    int folder_fd, std::string const& from, std::string const& to, std::filesystem::path const& path)
{
    if (auto passed = pass_step(WriteStep::Rename, path, "renameat"); !passed)
        return passed;
    if (::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) != 0)
        return std::unexpected(SystemError { "renameat", errno });
    // For power loss: the rename is only durable once its folder is flushed.
    return sync_directory_at(folder_fd, path.parent_path());
}

std::expected<void, SystemError> rename_no_replace_at(
    int folder_fd, std::string const& from, std::string const& to, std::filesystem::path const& path)
{
    return move_no_replace_at(folder_fd, from, folder_fd, to, path);
}

// Tries the rename in one step and falls back to link and unlink where the flag is not supported.
// The source folder is flushed only when it is also the target folder.
std::expected<void, SystemError> move_no_replace_at(int from_folder_fd, std::string const& from, int to_folder_fd,
    std::string const& to, std::filesystem::path const& path)
{
    if (auto passed = pass_step(WriteStep::Rename, path, "renameat2"); !passed)
        return passed;
    if (::renameat2(from_folder_fd, from.c_str(), to_folder_fd, to.c_str(), RENAME_NOREPLACE) != 0) {
        // Other errors, such as EEXIST or EXDEV, end the move here with the source still in place.
        if (errno != EINVAL && errno != ENOSYS)
            return std::unexpected(SystemError { "renameat2", errno });
        // A missing source is no error at this point; it comes back as Missing and linkat then
        // fails with ENOENT.
        auto info = entry_info_at(from_folder_fd, from);
        if (!info)
            return std::unexpected(info.error());
        // NB: linkat(2) refuses an existing target; renameat(2) would replace an empty folder, so folders are refused.
        if (info->kind == EntryKind::Directory)
            return std::unexpected(SystemError { "renameat2", ENOTSUP });
        if (auto linked = pass_step(WriteStep::Link, path, "linkat"); !linked)
            return linked;
        // Flag 0 makes linkat take a symbolic link as itself rather than the file it points to.
        if (::linkat(from_folder_fd, from.c_str(), to_folder_fd, to.c_str(), 0) != 0)
            return std::unexpected(SystemError { "linkat", errno });
        // Until this succeeds the file has both names. If it fails the new name is taken back, and
        // the caller gets the first error whatever the undo did.
        if (auto unlinked = remove_file_at(from_folder_fd, from, path); !unlinked) {
            (void)::unlinkat(to_folder_fd, to.c_str(), 0); // a failed move leaves only its source
            return unlinked;
        }
    }
    return sync_directory_at(to_folder_fd, path.parent_path());
}

std::expected<FileHandle, SystemError> open_no_follow_at(int folder_fd, std::string const& name, Access access)
{
    // O_NONBLOCK lets a FIFO open for reading return at once instead of waiting for a writer.
    int const flags = open_flags(access) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    return with_blocking_io(::openat(folder_fd, name.c_str(), flags), flags, "openat");
}

// Both names remain afterwards and nothing is flushed; a caller that needs the new name to survive
// a crash calls sync_directory_at.
std::expected<void, SystemError> link_no_replace_at(
    int folder_fd, std::string const& from, std::string const& to, std::filesystem::path const& path)
{
    if (auto passed = pass_step(WriteStep::Link, path, "linkat"); !passed)
        return passed;
    if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0)
        return std::unexpected(SystemError { "linkat", errno });
    return {};
}

std::expected<void, SystemError> remove_file_at(int folder_fd, std::string const& name, std::filesystem::path const& path)
{
    if (auto passed = pass_step(WriteStep::Unlink, path, "unlinkat"); !passed)
        return passed;
    // Without AT_REMOVEDIR a folder is refused, so this cannot remove one by mistake. The removal
    // is not flushed.
    if (::unlinkat(folder_fd, name.c_str(), 0) != 0)
        return std::unexpected(SystemError { "unlinkat", errno });
    return {};
}

// The descriptor must come from a real open: fsync fails with EBADF on an O_PATH one, which is why
// the walk opens its last folder for reading.
std::expected<void, SystemError> sync_directory_at(int folder_fd, std::filesystem::path const& path)
{
    if (auto passed = pass_step(WriteStep::Sync, path, "fsync"); !passed)
        return passed;
    if (::fsync(folder_fd) != 0 && errno != EINVAL)
        return std::unexpected(SystemError { "fsync", errno });
    return {};
}

} // namespace file_system
