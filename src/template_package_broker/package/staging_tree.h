// The staging folder a package is extracted into. Every folder and file below it is made relative to the
// staging folder held, one component at a time (each folder made, then held without following a link), and files
// are created new (O_EXCL), so no entry name and no link planted in the tree can make a write land outside it or
// replace a file. The folder of the last file stays open, so the files of one folder are placed without walking
// their parents again. A file may be placed now and created later, on another thread, in the folder it was
// placed in; the tree answers for a placed file as if it were there already, so a folder through its path fails
// as it would once the file exists. Private to template_package_broker/. Home thread: the one that made the tree;
// a StagedFile may be created on any thread.
#pragma once

#include "file_system/file_system.h"
#include "file_system/held_folder.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace template_package_broker {

enum class StagingError { Failed };

// A file placed in the tree, not created yet: its folder, held open for as long as a file placed in it needs it
// (shared with the other files placed there), and its name.
class StagedFile {
public:
    StagedFile(file_system::HeldFolder folder, std::string name)
        : m_folder(std::move(folder)), m_name(std::move(name))
    {
    }
    // Creates the file new in its folder (O_CREAT|O_EXCL|O_NOFOLLOW); the descriptor writes it.
    [[nodiscard]] std::expected<file_system::FileHandle, StagingError> create() const;

private:
    file_system::HeldFolder m_folder;
    std::string m_name;
};

class StagingTree {
public:
    // Creates the folder and its missing parents, then holds it open.
    [[nodiscard]] static std::expected<std::unique_ptr<StagingTree>, StagingError> create(
        std::filesystem::path const& folder);
    // Creates the folder `name` in the held `parent` when missing (opening it without following a link), and holds it.
    [[nodiscard]] static std::expected<std::unique_ptr<StagingTree>, StagingError> create(
        file_system::HeldFolder const& parent, std::string const& name);
    StagingTree(StagingTree const&) = delete;
    StagingTree& operator=(StagingTree const&) = delete;

    // A folder at a normalised package path, with its missing parents.
    [[nodiscard]] std::expected<void, StagingError> make_directory(std::string_view package_path);
    // The file at a normalised package path, its missing parents made now and the file itself left to create().
    [[nodiscard]] std::expected<StagedFile, StagingError> place_file(std::string_view package_path);
    // place_file, then create() at once.
    [[nodiscard]] std::expected<file_system::FileHandle, StagingError> create_file(std::string_view package_path);
    // Flushes every file and folder made so far to disk, in one call for the whole tree.
    [[nodiscard]] std::expected<void, StagingError> sync() const;
    // The staging folder through its own descriptor, for the checks of the tree that take a path.
    [[nodiscard]] std::filesystem::path anchored_path() const { return m_folder.anchored_path(); }

private:
    explicit StagingTree(file_system::HeldFolder folder)
        : m_folder(std::move(folder))
    {
    }
    // The folder at `folders` (made when missing); the staging folder itself for "".
    [[nodiscard]] std::expected<file_system::HeldFolder, StagingError> open_folders(std::string_view folders) const;

    file_system::HeldFolder m_folder;
    std::set<std::string, std::less<>> m_placed_files; // package paths
    std::string m_last_parents;
    std::optional<file_system::HeldFolder> m_last_parent;
};

} // namespace template_package_broker
