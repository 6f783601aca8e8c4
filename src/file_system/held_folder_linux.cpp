#include "file_system/held_folder.h"

#include "file_system/file_system_below.h"
#include "file_system/file_system_read.h"
#include "file_system/file_system_step.h"
#include "support/worker_group.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace file_system {

std::expected<HeldFolder, SystemError> HeldFolder::open_base(std::filesystem::path const& path)
{
    if (!path.is_absolute())
        return std::unexpected(SystemError { "open", EINVAL });
    FileHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open())
        return std::unexpected(SystemError { "open", errno });
    return adopt(std::move(folder), path);
}

HeldFolder HeldFolder::adopt(FileHandle folder, std::filesystem::path path)
{
    return HeldFolder(std::make_shared<FileHandle const>(std::move(folder)), std::move(path));
}

std::filesystem::path HeldFolder::anchored_path() const
{
    return std::filesystem::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(fd());
}

std::expected<HeldFolder, SystemError> HeldFolder::folder_below(
    std::filesystem::path const& below, MissingFolders missing, mode_t mode) const
{
    auto opened = open_folder_below_at(fd(), m_path, below, missing, mode);
    if (!opened)
        return std::unexpected(opened.error());
    return adopt(std::move(*opened), below.empty() ? m_path : (m_path / below).lexically_normal());
}

std::expected<HeldFolder, SystemError> HeldFolder::make_folder(std::string const& name, mode_t mode) const
{
    auto const path = path_of(name);
    if (auto made = make_directory_at(fd(), name, mode, path); !made)
        return std::unexpected(made.error());
    auto opened = open_folder_for_reading_at(fd(), name);
    if (!opened)
        return std::unexpected(opened.error());
    // NB: The umask may narrow what mkdirat made; the program's own folders have their mode whatever it is.
    if (::fchmod(opened->fd(), mode) != 0)
        return std::unexpected(SystemError { "fchmod", errno });
    return adopt(std::move(*opened), path);
}

std::expected<FileHandle, SystemError> HeldFolder::create_file(std::string const& name, mode_t mode, Access access) const
{
    return create_new_at(fd(), name, mode, access, path_of(name));
}

std::expected<FileHandle, SystemError> HeldFolder::open_file(std::string const& name, Access access) const
{
    auto file = open_no_follow_at(fd(), name, access);
    if (!file)
        return file;
    if (auto regular = require_regular_file(*file); !regular)
        return std::unexpected(regular.error());
    return file;
}

std::expected<void, SystemError> HeldFolder::remove_file(std::string const& name) const
{
    return remove_file_at(fd(), name, path_of(name));
}

std::expected<void, SystemError> HeldFolder::remove_tree(std::string const& name) const
{
    auto threads = worker_group::folder_walk_group();
    return remove_tree_at(fd(), name, path_of(name), threads);
}

std::expected<void, SystemError> HeldFolder::rename(
    std::string const& from, HeldFolder const& target, std::string const& to, Replace replace) const
{
    switch (replace) {
    case Replace::Existing:
        return move_replace_at(fd(), from, target.fd(), to, target.path_of(to));
    case Replace::Never:
        return move_no_replace_at(fd(), from, target.fd(), to, target.path_of(to));
    }
    std::unreachable();
}

bool HeldFolder::stands_at(HeldFolder const& parent, std::string const& name) const
{
    struct stat held {};
    struct stat named {};
    return ::fstat(fd(), &held) == 0 && ::fstatat(parent.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISDIR(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::expected<std::vector<DirectoryEntry>, SystemError> HeldFolder::list() const
{
    // NB: A listing moves its descriptor's position, so it reads a descriptor of its own, not the shared one.
    auto own = open_folder_for_reading_at(fd(), ".");
    if (!own)
        return std::unexpected(own.error());
    return list_directory_at(own->fd());
}

std::expected<EntryInfo, SystemError> HeldFolder::entry_info(std::string const& name) const
{
    return entry_info_at(fd(), name);
}

std::expected<void, SystemError> HeldFolder::sync() const { return sync_directory_at(fd(), m_path); }

std::expected<HeldFolder, SystemError> HeldFolder::folder_made_durably(std::string const& name, mode_t mode) const
{
    auto folder = folder_below(name);
    if (folder || folder.error().error_number != ENOENT)
        return folder;
    auto made = make_folder(name, mode);
    if (!made && made.error().error_number == EEXIST)
        return folder_below(name);
    if (made) {
        if (auto synced = sync(); !synced)
            return std::unexpected(synced.error());
    }
    return made;
}

namespace {

struct HeldHome {
    std::mutex mutex;
    std::optional<HeldFolder> folder; // guarded by mutex
};

HeldHome& held_home()
{
    static HeldHome home;
    return home;
}

// Whether the held folder still has a name: a removed folder (its link count 0) takes no new entries.
bool still_linked(HeldFolder const& folder)
{
    struct stat status {};
    return ::fstat(folder.fd(), &status) == 0 && status.st_nlink > 0;
}

std::expected<HeldFolder, SystemError> open_app_home(std::filesystem::path const& home)
{
    if (!home.is_absolute() || !home.has_parent_path() || home.filename().empty())
        return std::unexpected(SystemError { "open", EINVAL });
    auto user_home = HeldFolder::open_base(home.parent_path());
    if (!user_home)
        return std::unexpected(user_home.error());
    auto const name = home.filename().string();
    // NB: Made without the write-step hook: which call first holds the home in a process, and whether another
    // part already made it by then, varies from run to run, so a step here would shift the count of every later
    // step a crash test stops at. A crash before it or after it leaves nothing to settle.
    bool const made = ::mkdirat(user_home->fd(), name.c_str(), S_IRWXU) == 0;
    if (!made && errno != EEXIST)
        return std::unexpected(SystemError { "mkdirat", errno });
    auto opened = open_folder_below_at(user_home->fd(), user_home->path(), name);
    if (!opened)
        return std::unexpected(opened.error());
    // The umask may narrow what mkdirat made; the program's own folder is private whatever it is.
    if (made && ::fchmod(opened->fd(), S_IRWXU) != 0)
        return std::unexpected(SystemError { "fchmod", errno });
    return HeldFolder::adopt(std::move(*opened), home);
}

} // namespace

std::expected<HeldFolder, SystemError> held_app_home(std::filesystem::path const& home)
{
    auto& held = held_home();
    std::lock_guard lock(held.mutex);
    if (held.folder && held.folder->path() == home && still_linked(*held.folder))
        return *held.folder;
    auto opened = open_app_home(home);
    if (!opened)
        return opened;
    held.folder = *opened;
    return opened;
}

} // namespace file_system
