// The staging folder a package is extracted into. Every folder and file below it is made relative to the
// staging folder's own descriptor, one component at a time (mkdirat, then openat with O_NOFOLLOW), and files are
// created new (O_EXCL), so no entry name and no link planted in the tree can make a write land outside it or
// replace a file. The folder of the last file stays open, so the files of one folder are created without walking
// their parents again. Private to template_package_broker/. One thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace template_package_broker {

enum class StagingError { Failed };

class StagingTree {
public:
    // Creates the folder and its missing parents, then holds it open.
    [[nodiscard]] static std::expected<std::unique_ptr<StagingTree>, StagingError> create(
        std::filesystem::path const& folder);
    ~StagingTree();
    StagingTree(StagingTree const&) = delete;
    StagingTree& operator=(StagingTree const&) = delete;

    // A folder at a normalised package path, with its missing parents.
    [[nodiscard]] std::expected<void, StagingError> make_directory(std::string_view package_path) const;
    // A new file at a normalised package path, its missing parents first; the caller owns (and closes) the descriptor.
    [[nodiscard]] std::expected<int, StagingError> create_file(std::string_view package_path) const;
    // Flushes every file and folder made so far to disk, in one call for the whole tree.
    [[nodiscard]] std::expected<void, StagingError> sync() const;

private:
    StagingTree(int fd, std::filesystem::path folder) : m_fd(fd), m_folder(std::move(folder)) {}
    // The descriptor of the folder at `folders` (made when missing); the staging folder itself for "".
    [[nodiscard]] std::expected<int, StagingError> open_folders(std::string_view folders) const;

    int m_fd;
    std::filesystem::path m_folder;
    mutable std::string m_last_parents;
    mutable int m_last_parent_fd = -1;
};

} // namespace template_package_broker
