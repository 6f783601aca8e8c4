// The file records of a template folder on disk (path, size, digest text), the source-side counterpart of package
// verification: package building, local dependency checks and tree comparisons stand on it. Links anywhere in the
// tree are refused, never followed. Blocking; the caller's worker, honouring its cancellation scope.
#pragma once

#include "template_package_broker/package/package_manifest.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace template_package_broker {

inline constexpr std::uint64_t MAX_COLLECTED_FILE_BYTES = 157'286'400;

enum class ImportRecordHashing {
    Unbounded, // the import records are read like every other file
    Bounded,   // the three import records at the root are hashed under their own caps
};

// Appends the records of `dir` (below `root`, the root itself at first) sorted by path, skipping the root's
// manifest.json; its folders are read side by side on a few threads. On a failure nothing is appended, and of
// several failures met the one at the least package path is the outcome. Errors:
// "template.package.stage_failed" (a folder that cannot be listed, an entry that cannot be read),
// "template.package.symlink_forbidden", "template.package.non_regular_file" (a FIFO, socket or device),
// "template.package.file_too_large" (plain, over 157286400 bytes), and the path and cancellation errors.
[[nodiscard]] std::expected<void, std::string> collect_package_files_inner(std::filesystem::path const& root,
    std::filesystem::path const& dir, std::vector<TemplatePackageFile>& files, ImportRecordHashing hashing);

} // namespace template_package_broker
