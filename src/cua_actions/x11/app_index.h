// The index of launchable applications that `open_app` looks names up in: desktop entries of the XDG data
// folders, the user's own programs in ~/.local/bin, and the built-in Notepad, Calculator and Terminal mapped to
// the first such program on PATH. Built on first use and kept for 300 seconds. Blocking (reads folders); any
// thread, one builder at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cua_actions::x11 {

struct WinAppEntry {
    std::string name = {};
    std::string shortcut_path = {}; // a desktop entry file, started by its Exec line
    std::string executable = {};    // a program name or path
    std::string arguments = {};

    bool operator==(WinAppEntry const&) const = default;
};

// Where the index looks; the environment's values by default.
struct AppSources {
    std::vector<std::string> application_folders = {}; // ".../applications", in order
    std::string user_bin_folder = {};
    std::string path = {}; // PATH
};
[[nodiscard]] AppSources environment_app_sources();

[[nodiscard]] std::vector<WinAppEntry> win_build_app_index(AppSources const& sources);
// The cached index of the environment's sources, rebuilt when forced or 300 seconds old.
[[nodiscard]] std::vector<WinAppEntry> win_get_app_index(bool force);

[[nodiscard]] std::string win_normalize_app_name(std::string_view name);
[[nodiscard]] bool win_should_skip_app_name(std::string_view name);
[[nodiscard]] std::vector<std::string> win_app_alias_names(std::string_view name);
[[nodiscard]] std::optional<WinAppEntry> win_match_index(std::string_view query, std::vector<WinAppEntry> const& entries);
// Also through the query's alias group; writes the alias line on standard error when an alias found it.
[[nodiscard]] std::optional<WinAppEntry> win_resolve_app(std::string_view query, std::vector<WinAppEntry> const& entries);

// The window title terms of an application: the entry's name, the requested name, its aliases; trimmed,
// without blanks and exact repeats.
[[nodiscard]] std::vector<std::string> win_window_search_terms(std::string const& app_name, WinAppEntry const* entry);

// The text trimmed of blanks and lower-cased in ASCII.
[[nodiscard]] std::string lowered_trimmed(std::string_view text);

} // namespace cua_actions::x11
