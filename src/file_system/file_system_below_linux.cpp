// The no-follow walk below a base folder and the entry times read relative to an open folder.
#include "file_system/file_system_below.h"

#include "file_system/file_system_step.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_system {

// Opens a folder beneath a base by stepping from descriptor to descriptor, and reads an entry's
// modification time relative to such a folder. The path-based open resolves only the base and
// lends its descriptor to the walk, which opens its own and leaves the lent one to its owner. The
// walk checks the whole relative path first, then holds one folder at a time and returns the last
// one reached.
std::expected<FileHandle, SystemError> open_folder_below(
    std::filesystem::path const& base, std::filesystem::path const& below, MissingFolders missing, mode_t mode)
{
    FileHandle folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open())
        return std::unexpected(SystemError { "open", errno });
    return open_folder_below_at(folder.fd(), base, below, missing, mode);
}

std::expected<FileHandle, SystemError> open_folder_below_at(int base_fd, std::filesystem::path const& base,
    std::filesystem::path const& below, MissingFolders missing, mode_t mode)
{
    if (below.is_absolute() || below.has_root_name())
        return std::unexpected(SystemError { "openat", EINVAL });
    // Every component is checked before the first open, so with Create a path like a/../b fails
    // with EINVAL without leaving a new folder a behind.
    std::vector<std::string> names;
    for (auto const& part : below) {
        if (part.empty())
            continue; // a trailing separator
        if (part == "." || part == "..")
            return std::unexpected(SystemError { "openat", EINVAL });
        names.push_back(part.native());
    }
    // NB: The base is held by the caller and may be shared, so the walk starts from a descriptor of its own.
    FileHandle folder(::openat(base_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open())
        return std::unexpected(SystemError { "openat", errno });
    auto reached = base;
    for (auto const& name : names) {
        reached /= name;
        // Captures folder by reference, so the retry after mkdirat looks in the same parent as the
        // first try.
        auto const open_next = [&] { return ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
        int next = open_next();
        if (next < 0 && errno == ENOENT && missing == MissingFolders::Create) {
            if (auto passed = pass_step(WriteStep::MakeDirectory, reached, "mkdirat"); !passed)
                return std::unexpected(passed.error());
            // EEXIST means someone else made the name after the first open missed it. The second
            // open then decides whether it is a usable folder, with the same no-follow flags.
            if (::mkdirat(folder.fd(), name.c_str(), mode) != 0 && errno != EEXIST)
                return std::unexpected(SystemError { "mkdirat", errno });
            next = open_next();
        }
        if (next < 0) {
            // Saved first because the fstatat below may overwrite errno.
            int const error = errno;
            // NB: O_DIRECTORY answers ENOTDIR for a link before O_NOFOLLOW answers ELOOP; a link says ELOOP here.
            struct stat status {};
            if (error == ENOTDIR && ::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISLNK(status.st_mode))
                return std::unexpected(SystemError { "openat", ELOOP });
            return std::unexpected(SystemError { "openat", error });
        }
        // The assignment closes the parent only now, when the child is already open.
        folder = FileHandle(next);
    }
    return folder;
}

std::expected<std::optional<std::chrono::system_clock::time_point>, SystemError> modified_time_at(
    int folder_fd, std::string const& name)
{
    struct stat status {};
    if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return std::unexpected(SystemError { "fstatat", errno });
    }
    // The nanoseconds count forward from the seconds, also before the epoch: -1 s and 750000000 ns
    // give -0.25 s.
    auto const since_epoch = std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

} // namespace file_system
