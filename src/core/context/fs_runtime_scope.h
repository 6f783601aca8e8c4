// The file-system plugin's run-time scope: the files and folders the user picked in a dialog or dropped onto a
// window, which the interface may reach for the rest of the run. Empty at start; it only grows.
// Thread-safe: any thread may add and check.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// A folder alone, or the folder with everything below it.
enum class ScopeReach { EntryOnly, WithContents };

class FsRuntimeScope {
public:
    // The path must be absolute; it is normalised lexically. A relative path is ignored.
    void allow(std::string_view path, ScopeReach reach);

    // True when the (absolute, normalised) path was allowed itself or lies below a folder allowed with its contents.
    [[nodiscard]] bool permits(std::string_view normalised_path) const;

private:
    struct Entry {
        std::string path;
        ScopeReach reach;
    };

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace app_context
