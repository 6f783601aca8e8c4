/*
 * Walks package paths down from one held descriptor, with `open_folders` making the descent for
 * both public operations: `make_directory` closes the descriptor it gets back, `create_file` uses
 * it as the parent of the new leaf. Paths must arrive normalised, since their components go to the
 * system calls as they stand. A failure part way leaves the folders made so far in place.
 */
#include "template_package_broker/staging_tree.h"

#include "platform/file_system.h"
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace template_package_broker {

// With these flags a link or a plain file in the last place fails to open. O_NOFOLLOW says nothing
// about earlier components, which is why the walk opens one name at a time.
static constexpr int STAGING_FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<std::unique_ptr<StagingTree>, StagingError> StagingTree::create(std::filesystem::path const& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(StagingError::Failed);
    int const fd = ::open(folder.c_str(), STAGING_FOLDER_FLAGS);
    if (fd < 0)
        return std::unexpected(StagingError::Failed);
    return std::unique_ptr<StagingTree>(new StagingTree(fd));
}

StagingTree::~StagingTree() { ::close(m_fd); }

std::expected<int, StagingError> StagingTree::open_folders(std::string_view folders) const
{
    // A duplicate, so the loop can close `current` at each step without losing `m_fd`, and the
    // caller owns the result even for "".
    int current = ::dup(m_fd);
    if (current < 0)
        return std::unexpected(StagingError::Failed);
    while (!folders.empty()) {
        auto const slash = folders.find('/');
        std::string const name(folders.substr(0, slash));
        folders = slash == std::string_view::npos ? std::string_view() : folders.substr(slash + 1);
        // EEXIST is normal, as entries share parents; if the existing name is no real folder, the
        // `openat` below refuses it.
        if (::mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) {
            ::close(current);
            return std::unexpected(StagingError::Failed);
        }
        int const next = ::openat(current, name.c_str(), STAGING_FOLDER_FLAGS);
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
    auto const folder = open_folders(parents);
    if (!folder)
        return std::unexpected(folder.error());
    auto created = file_system::create_new_at(*folder, leaf, 0644);
    ::close(*folder);
    if (!created)
        return std::unexpected(StagingError::Failed);
    // Gives up the handle's ownership, so its destructor does not close the descriptor being
    // returned.
    return created->release();
}

} // namespace template_package_broker
