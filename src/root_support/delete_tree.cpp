#include "root_support/delete_tree.h"

#include "root_support/unique_fd.h"
#include "file_system/file_system.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace renderer_fs {

static std::expected<void, int> delete_at(int parent_fd, std::string const& name);

// Empties the folder `name` inside `parent_fd`, opened without following a link in its place.
static std::expected<void, int> delete_folder_contents(int parent_fd, std::string const& name)
{
    UniqueFd folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return std::unexpected(errno);
    int listing_fd = ::dup(folder.get());
    if (listing_fd < 0)
        return std::unexpected(errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        int error = errno;
        ::close(listing_fd);
        return std::unexpected(error);
    }

    // Names are gathered first: removing entries while reading the folder can make readdir skip some.
    std::vector<std::string> names;
    int error = 0;
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (!entry) {
            error = errno;
            break;
        }
        std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..")
            continue;
        names.emplace_back(entry_name);
    }
    ::closedir(listing);
    if (error != 0)
        return std::unexpected(error);

    for (auto const& entry_name : names) {
        auto deleted = delete_at(folder.get(), entry_name);
        if (!deleted)
            return deleted;
    }
    return {};
}

static std::expected<void, int> delete_at(int parent_fd, std::string const& name)
{
    struct stat info {};
    if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0)
            return std::unexpected(errno);
        return {};
    }
    auto emptied = delete_folder_contents(parent_fd, name);
    if (!emptied)
        return emptied;
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> delete_entry(std::string const& parent, std::string const& name)
{
    // NB: The parent is canonical, so a link on its path now means a folder was swapped since the check.
    auto parent_fd = file_system::open_folder_no_follow(parent, file_system::MissingFolders::Refuse);
    if (!parent_fd)
        return std::unexpected(parent_fd.error().error_number);
    return delete_at(parent_fd->fd(), name);
}

} // namespace renderer_fs
