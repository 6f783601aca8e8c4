#include "template_package_broker/package/staging_tree.h"

#include "file_system/file_system.h"
#include "file_system/file_system_read.h"
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace template_package_broker {

static constexpr int STAGING_FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A staged tree is an extracted copy in the program's own folders: private whatever the umask.
static constexpr mode_t STAGING_FOLDER_MODE = 0700;
static constexpr mode_t STAGING_FILE_MODE = 0600;

std::expected<std::unique_ptr<StagingTree>, StagingError> StagingTree::create(std::filesystem::path const& folder)
{
    // NB: Not flushed here: a tree that must reach the disk is flushed whole after its last file (sync).
    if (!file_system::make_directories(folder, STAGING_FOLDER_MODE))
        return std::unexpected(StagingError::Failed);
    auto opened = file_system::open_folder_for_reading(folder);
    if (!opened)
        return std::unexpected(StagingError::Failed);
    return std::unique_ptr<StagingTree>(new StagingTree(opened->release(), folder));
}

StagingTree::~StagingTree()
{
    if (m_last_parent_fd >= 0)
        ::close(m_last_parent_fd);
    ::close(m_fd);
}

// Opens the child folder, making it only when it is missing: most entries land in folders that exist already.
static int open_or_make_folder(int parent, std::string const& name)
{
    int const opened = ::openat(parent, name.c_str(), STAGING_FOLDER_FLAGS);
    if (opened >= 0 || errno != ENOENT)
        return opened;
    if (::mkdirat(parent, name.c_str(), STAGING_FOLDER_MODE) != 0 && errno != EEXIST)
        return -1;
    return ::openat(parent, name.c_str(), STAGING_FOLDER_FLAGS);
}

std::expected<int, StagingError> StagingTree::open_folders(std::string_view folders) const
{
    int current = ::dup(m_fd);
    if (current < 0)
        return std::unexpected(StagingError::Failed);
    while (!folders.empty()) {
        auto const slash = folders.find('/');
        std::string const name(folders.substr(0, slash));
        folders = slash == std::string_view::npos ? std::string_view() : folders.substr(slash + 1);
        int const next = open_or_make_folder(current, name);
        ::close(current);
        if (next < 0)
            return std::unexpected(StagingError::Failed);
        current = next;
    }
    return current;
}

std::expected<void, StagingError> StagingTree::make_directory(std::string_view package_path) const
{
    auto const folder = open_folders(package_path);
    if (!folder)
        return std::unexpected(folder.error());
    ::close(*folder);
    return {};
}

std::expected<int, StagingError> StagingTree::create_file(std::string_view package_path) const
{
    auto const slash = package_path.rfind('/');
    auto const parents = slash == std::string_view::npos ? std::string_view() : package_path.substr(0, slash);
    std::string const leaf(slash == std::string_view::npos ? package_path : package_path.substr(slash + 1));
    if (m_last_parent_fd < 0 || parents != m_last_parents) {
        auto const folder = open_folders(parents);
        if (!folder)
            return std::unexpected(folder.error());
        if (m_last_parent_fd >= 0)
            ::close(m_last_parent_fd);
        m_last_parent_fd = *folder;
        m_last_parents = parents;
    }
    auto created = file_system::create_new_at(m_last_parent_fd, leaf, STAGING_FILE_MODE);
    if (!created)
        return std::unexpected(StagingError::Failed);
    return created->release();
}

std::expected<void, StagingError> StagingTree::sync() const
{
    if (!file_system::sync_file_system(m_fd, m_folder))
        return std::unexpected(StagingError::Failed);
    return {};
}

} // namespace template_package_broker
