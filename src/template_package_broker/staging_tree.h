// The staging folder a package is extracted into. Every folder and file below it is made relative to the
// staging folder's own descriptor, one component at a time (mkdirat, then openat with O_NOFOLLOW), and files are
// created new (O_EXCL), so no entry name and no link planted in the tree can make a write land outside it or
// replace a file. Private to template_package_broker/. One thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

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

private:
    explicit StagingTree(int fd) : m_fd(fd) {}
    // The descriptor of the folder at `folders` (made when missing); the staging folder itself for "".
    [[nodiscard]] std::expected<int, StagingError> open_folders(std::string_view folders) const;

    int m_fd;
};

} // namespace template_package_broker
