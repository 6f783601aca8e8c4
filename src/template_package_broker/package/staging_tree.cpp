#include "template_package_broker/package/staging_tree.h"

#include "file_system/file_system_read.h"
#include "template_package_broker/foundation/held_paths.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace template_package_broker {

// A staged tree is an extracted copy in the program's own folders: private whatever the umask.
static constexpr mode_t STAGING_FOLDER_MODE = 0700;
static constexpr mode_t STAGING_FILE_MODE = 0600;

std::expected<file_system::FileHandle, StagingError> StagedFile::create() const
{
    // NB: The write-step hook sees the entry's name alone, as a tree's own files are told apart by name.
    auto created = file_system::create_new_at(m_folder.fd(), m_name, STAGING_FILE_MODE);
    if (!created)
        return std::unexpected(StagingError::Failed);
    return std::move(*created);
}

std::expected<std::unique_ptr<StagingTree>, StagingError> StagingTree::create(std::filesystem::path const& folder)
{
    // NB: Not flushed here: a tree that must reach the disk is flushed whole after its last file (sync).
    auto held = hold_folder(folder, file_system::MissingFolders::Create, STAGING_FOLDER_MODE);
    if (!held)
        return std::unexpected(StagingError::Failed);
    return std::unique_ptr<StagingTree>(new StagingTree(std::move(*held)));
}

std::expected<std::unique_ptr<StagingTree>, StagingError> StagingTree::create(
    file_system::HeldFolder const& parent, std::string const& name)
{
    auto held = parent.make_folder(name, STAGING_FOLDER_MODE);
    if (!held && held.error().error_number == EEXIST)
        held = parent.folder_below(name);
    if (!held)
        return std::unexpected(StagingError::Failed);
    return std::unique_ptr<StagingTree>(new StagingTree(std::move(*held)));
}

// Opens the child folder, making it only when it is missing: most entries land in folders that exist already.
static std::expected<file_system::HeldFolder, SystemError> open_or_make_folder(
    file_system::HeldFolder const& parent, std::string const& name)
{
    auto opened = parent.folder_below(name);
    if (opened || opened.error().error_number != ENOENT)
        return opened;
    auto made = parent.make_folder(name, STAGING_FOLDER_MODE);
    if (made || made.error().error_number != EEXIST)
        return made;
    return parent.folder_below(name);
}

std::expected<file_system::HeldFolder, StagingError> StagingTree::open_folders(std::string_view folders) const
{
    auto current = m_folder;
    for (std::size_t start = 0; start < folders.size();) {
        auto const slash = std::min(folders.find('/', start), folders.size());
        // NB: A placed file may not be created yet; a folder in its place would make its creation fail instead
        // of this later entry's.
        if (m_placed_files.contains(folders.substr(0, slash)))
            return std::unexpected(StagingError::Failed);
        auto next = open_or_make_folder(current, std::string(folders.substr(start, slash - start)));
        if (!next)
            return std::unexpected(StagingError::Failed);
        current = std::move(*next);
        start = slash + 1;
    }
    return current;
}

std::expected<void, StagingError> StagingTree::make_directory(std::string_view package_path)
{
    auto const folder = open_folders(package_path);
    if (!folder)
        return std::unexpected(folder.error());
    return {};
}

std::expected<StagedFile, StagingError> StagingTree::place_file(std::string_view package_path)
{
    auto const slash = package_path.rfind('/');
    auto const parents = slash == std::string_view::npos ? std::string_view() : package_path.substr(0, slash);
    std::string leaf(slash == std::string_view::npos ? package_path : package_path.substr(slash + 1));
    if (!m_last_parent || parents != m_last_parents) {
        auto folder = open_folders(parents);
        if (!folder)
            return std::unexpected(folder.error());
        m_last_parent = std::move(*folder);
        m_last_parents = parents;
    }
    m_placed_files.emplace(package_path);
    return StagedFile(*m_last_parent, std::move(leaf));
}

std::expected<file_system::FileHandle, StagingError> StagingTree::create_file(std::string_view package_path)
{
    auto const placed = place_file(package_path);
    if (!placed)
        return std::unexpected(placed.error());
    return placed->create();
}

std::expected<void, StagingError> StagingTree::sync() const
{
    if (!file_system::sync_file_system(m_folder.fd(), m_folder.path()))
        return std::unexpected(StagingError::Failed);
    return {};
}

} // namespace template_package_broker
