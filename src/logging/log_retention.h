// Keeping the log folder to a few files: the oldest by last-write time go first. The folder is held as a
// descriptor opened without following a link, and every file is looked at and removed relative to it, so a link
// planted for the folder, or the folder swapped for one meanwhile, never points the removal at other files.
// Best effort: it never fails the write it runs for. Runs under the log write lock.
#pragma once

#include "file_system/file_system.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace logging {

struct RetentionFile {
    std::filesystem::path path = {}; // the folder's path joined with the name, to tell the target apart
    std::chrono::system_clock::time_point modified = {};
};

// Removes the file `name` in the open folder; false when it could not.
using RemoveFile = std::function<bool(int folder_fd, std::string const& name)>;
bool remove_log_file(int folder_fd, std::string const& name);

// The runtime log files of the open folder (named by `folder`) with their last-write times, in listing order;
// nothing when the folder cannot be listed completely.
std::optional<std::vector<RetentionFile>> list_retention_files(int folder_fd, std::filesystem::path const& folder);

// Deletes the oldest files of the open folder until at most `kept` remain, never the target and skipping files
// that cannot be deleted. Answers how many of the listed files are left.
std::size_t apply_retention(std::vector<RetentionFile> files, int folder_fd, std::filesystem::path const& target,
                            std::size_t kept, RemoveFile const& remove);

} // namespace logging
