// Tells whether the entries of one folder may have changed since the last look, so the log writer can reuse its
// listing instead of listing the folder for every record. It reports creations, deletions and renames inside the
// folder and the folder itself being removed or moved; appends to files do not count. When the platform cannot
// watch, every call reports a change. One owner thread (the log writer, under its lock).
#pragma once

#include <filesystem>

namespace logging {

class FolderWatch {
public:
    FolderWatch() = default;
    ~FolderWatch();
    FolderWatch(FolderWatch const&) = delete;
    FolderWatch& operator=(FolderWatch const&) = delete;

    // Starts watching the folder, dropping any earlier watch and pending notices. False when it cannot watch.
    bool watch(std::filesystem::path const& folder);
    void stop();

    // True when the folder may have changed since watch() or the previous call, and whenever not watching.
    // A true answer stops the watch; watch() again before trusting a new listing.
    bool changed();

private:
    int m_notify_fd = -1;
    int m_descriptor = -1;
};

} // namespace logging
