// Keeping the log folder to a few files: the oldest by last-write time go first. Best effort: it never fails the
// write it runs for. Runs under the log write lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace logging {

struct RetentionFile {
    std::filesystem::path path = {};
    std::filesystem::file_time_type modified = {};
};

// Removes one file; false when it could not.
using RemoveFile = std::function<bool(std::filesystem::path const&)>;
bool remove_log_file(std::filesystem::path const& path);

// The runtime log files of the folder with their last-write times, in listing order; nothing when the folder
// cannot be listed completely.
std::optional<std::vector<RetentionFile>> list_retention_files(std::filesystem::path const& folder);

// Deletes the oldest files until at most `kept` remain, never the target and skipping files that cannot be
// deleted. Answers how many of the listed files are left.
std::size_t apply_retention(std::vector<RetentionFile> files, std::filesystem::path const& target, std::size_t kept,
                            RemoveFile const& remove);

} // namespace logging
