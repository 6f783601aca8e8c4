#include "logging/log_retention.h"

#include "logging/log_files.h"

#include "file_system/file_system_below.h"
#include "support/utf8.h"

#include <algorithm>

namespace logging {

namespace fs = std::filesystem;

bool remove_log_file(int folder_fd, std::string const& name)
{
    // NB: The write-step hook sees the bare name, not a path below any folder: logging is no step of the
    // crash-safe writes that crash tests count below a folder.
    return file_system::remove_file_at(folder_fd, name, name).has_value();
}

std::optional<std::vector<RetentionFile>> list_retention_files(int folder_fd, fs::path const& folder)
{
    auto entries = file_system::list_directory_at(folder_fd);
    if (!entries)
        return std::nullopt;
    std::vector<RetentionFile> files;
    for (auto const& entry : *entries) {
        if (entry.kind != file_system::EntryKind::RegularFile)
            continue;
        if (!utf8::is_valid(entry.name) || !parse_runtime_log_name(entry.name))
            continue;
        auto modified = file_system::modified_time_at(folder_fd, entry.name);
        // Gone since the listing: nothing to keep or delete.
        if (!modified || !*modified)
            continue;
        files.push_back(RetentionFile{folder / entry.name, **modified});
    }
    return files;
}

std::size_t apply_retention(std::vector<RetentionFile> files, int folder_fd, fs::path const& target, std::size_t kept,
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
        if (remove(folder_fd, file.path.filename().native()))
            ++deleted;
    }
    return files.size() - deleted;
}

} // namespace logging
