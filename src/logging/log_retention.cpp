#include "logging/log_retention.h"

#include "logging/log_files.h"

#include "support/unicode_trim.h"

#include <algorithm>
#include <system_error>

namespace logging {

namespace fs = std::filesystem;

bool remove_log_file(fs::path const& path)
{
    std::error_code error;
    return fs::remove(path, error) && !error;
}

std::optional<std::vector<RetentionFile>> list_retention_files(fs::path const& folder)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return std::nullopt;
    std::vector<RetentionFile> files;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        auto const& entry = *entries;
        std::error_code entry_error;
        if (entry.symlink_status(entry_error).type() != fs::file_type::regular)
            continue;
        auto const name = entry.path().filename().native();
        if (!string_utils::is_valid_utf8(name) || !parse_runtime_log_name(name))
            continue;
        auto modified = entry.last_write_time(entry_error);
        // Gone since the listing: nothing to keep or delete.
        if (entry_error)
            continue;
        files.push_back(RetentionFile{entry.path(), modified});
    }
    if (error)
        return std::nullopt;
    return files;
}

std::size_t apply_retention(std::vector<RetentionFile> files, fs::path const& target, std::size_t kept,
                            RemoveFile const& remove)
{
    if (files.size() <= kept)
        return files.size();
    std::stable_sort(files.begin(), files.end(),
                     [](RetentionFile const& a, RetentionFile const& b) { return a.modified < b.modified; });
    std::size_t wanted = files.size() - kept;
    std::size_t deleted = 0;
    for (auto const& file : files) {
        if (deleted == wanted)
            break;
        if (file.path == target)
            continue;
        if (remove(file.path))
            ++deleted;
    }
    return files.size() - deleted;
}

} // namespace logging
