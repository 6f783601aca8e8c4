// Tells whether the entries of one folder may have changed since the last look, so the log writer can reuse its
// listing instead of listing the folder for every record. It reports creations, deletions and renames inside the
// folder, and any folder on the way to it being removed, renamed or replaced (the entry of each one in its parent
// is watched), so the folder's path still leads to the folder listed; appends to files do not count. When the
// platform cannot watch, every call reports a change; when it can watch the folder but not every folder above it,
// follows_path() is false and the caller checks the path itself. One owner thread (the log writer, under its lock).
// NB: A look costs no system call while nothing happened: the notice queue raises a signal in the thread that
// last looked, from inside the very call that changed the folder, so a record logged right after a rename (by this
// thread, or after any call that waits for another thread or process) sees the change. When the signal cannot be
// relied on (another handler owns it, the thread blocks it, or the thread that looks changed), the queue is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

    // Whether the watch also covers every folder above, so an unchanged answer means the path still names it.
    [[nodiscard]] bool follows_path() const { return m_follows_path; }

private:
    // A folder above the watched one: only events about `child`, the next folder on the path, count.
    struct AncestorWatch {
        int descriptor = -1;
        std::string child;
    };

    [[nodiscard]] bool counts(int descriptor, std::uint32_t mask, std::string_view name) const;
    // Empties the notice queue; answers whether a notice that counts was in it (never, without `keep_count`).
    bool drain(bool keep_count);

    // Whether the signal of the notice queue can stand in for reading it, on this thread, now.
    bool signal_reliable();

    int m_notify_fd = -1;
    int m_descriptor = -1;
    int m_signal_thread = 0;                 // the thread the queue signals; 0 when it signals none
    unsigned long m_seen_signals = 0;        // the process's signal count when the queue was last read
    unsigned m_looks_since_check = 0;
    std::vector<AncestorWatch> m_ancestors;
    bool m_follows_path = false;
};

} // namespace logging
