#include "cua_actions/x11/app_index.h"
#include "cua_actions/x11/exec_line.h"

#include "logging/stderr_line.h"
#include "file_system/file_system_read.h"
#include "support/ascii.h"
#include "support/poisonable_mutex.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <set>

namespace cua_actions::x11 {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> SKIP_WORDS = {"uninstall",     "setup",  "readme", "documentation",
                                                        "license",       "release notes", "update", "updater"};

using AliasGroup = std::vector<std::string_view>;
std::array<AliasGroup, 3> const ALIAS_GROUPS = {{
    {"lark", "feishu", "飞书"},
    {"wechat", "weixin", "微信"},
    {"tencentmeeting", "tencent meeting", "wemeet", "腾讯会议"},
}};

struct BuiltIn {
    std::string_view name;
    std::array<std::string_view, 6> programs;
};
constexpr std::array<BuiltIn, 3> BUILT_INS = {{
    {"Notepad", {"gnome-text-editor", "gedit", "mousepad", "kate", "xed", "leafpad"}},
    {"Calculator", {"gnome-calculator", "kcalc", "galculator", "mate-calc", "qalculate-gtk", "xcalc"}},
    {"Terminal", {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm", "lxterminal"}},
}};


std::string env_or(char const* name, std::string fallback)
{
    char const* value = std::getenv(name);
    return value && *value ? std::string(value) : std::move(fallback);
}

// The `Name` of an application's main group, or nothing for another type, a hidden entry or an unreadable file.
std::optional<std::string> desktop_entry_name(fs::path const& file)
{
    // Desktop entries are often links into a package's own folder, so links are followed to a regular file.
    auto text = file_system::read_regular_file_through_links(file, MAX_DESKTOP_ENTRY_BYTES);
    if (!text)
        return std::nullopt;
    std::istringstream in(std::move(*text));
    std::string line;
    bool in_main = false;
    std::string name;
    std::string type;
    bool hidden = false;
    while (std::getline(in, line)) {
        std::string_view const text = string_utils::trim_white_space(line);
        if (text.empty() || text.front() == '#')
            continue;
        if (text.front() == '[') {
            if (in_main)
                break;
            in_main = text == "[Desktop Entry]";
            continue;
        }
        if (!in_main)
            continue;
        auto const equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view const key = string_utils::trim_white_space(text.substr(0, equals));
        std::string_view const value = string_utils::trim_white_space(text.substr(equals + 1));
        if (key == "Name")
            name = value;
        else if (key == "Type")
            type = value;
        else if ((key == "NoDisplay" || key == "Hidden") && value == "true")
            hidden = true;
    }
    if (type != "Application" || hidden || name.empty())
        return std::nullopt;
    return name;
}

void scan_desktop_entries(std::vector<WinAppEntry>& entries, fs::path const& folder)
{
    std::error_code error;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".desktop" && it->is_regular_file(error))
            files.push_back(it->path());
    }
    // NB: Directory order differs between file systems; sorted, the first of two equal names is always the same.
    std::sort(files.begin(), files.end());
    for (auto const& file : files) {
        if (auto name = desktop_entry_name(file))
            entries.push_back({*name, file.string(), {}, {}});
    }
}

void scan_user_programs(std::vector<WinAppEntry>& entries, fs::path const& folder)
{
    std::error_code error;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && ::access(it->path().c_str(), X_OK) == 0)
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (auto const& file : files) {
        std::string const name = win_normalize_app_name(file.filename().string());
        if (!name.empty())
            entries.push_back({name, {}, file.string(), {}});
    }
}

bool on_path(std::string_view program, std::string_view path)
{
    while (!path.empty()) {
        auto const colon = path.find(':');
        std::string_view const folder = path.substr(0, colon);
        if (!folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos)
            break;
        path.remove_prefix(colon + 1);
    }
    return false;
}

struct IndexCache {
    std::vector<WinAppEntry> entries = {};
    std::optional<std::chrono::steady_clock::time_point> built_at = {};
};

} // namespace

std::string lowered_trimmed(std::string_view text) { return ascii::to_lower(string_utils::trim_white_space(text)); }

AppSources environment_app_sources()
{
    AppSources sources;
    std::string const home = env_or("HOME", "");
    std::string const data_home = env_or("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
    if (!data_home.empty())
        sources.application_folders.push_back(data_home + "/applications");
    std::string_view dirs_view;
    std::string const dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    dirs_view = dirs;
    while (!dirs_view.empty()) {
        auto const colon = dirs_view.find(':');
        std::string_view const folder = dirs_view.substr(0, colon);
        if (!folder.empty())
            sources.application_folders.push_back(std::string(folder) + "/applications");
        if (colon == std::string_view::npos)
            break;
        dirs_view.remove_prefix(colon + 1);
    }
    if (!home.empty())
        sources.user_bin_folder = home + "/.local/bin";
    sources.path = env_or("PATH", "");
    return sources;
}

std::string win_normalize_app_name(std::string_view name)
{
    name = string_utils::trim_white_space(name);
    if (name.ends_with(".exe") || name.ends_with(".EXE"))
        name.remove_suffix(4);
    return std::string(string_utils::trim_white_space(name));
}

bool win_should_skip_app_name(std::string_view name)
{
    std::string const lower = lowered_trimmed(name);
    return std::ranges::any_of(SKIP_WORDS, [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::vector<std::string> win_app_alias_names(std::string_view name)
{
    std::string const key = lowered_trimmed(name);
    for (auto const& group : ALIAS_GROUPS) {
        if (std::ranges::find(group, key) != group.end())
            return std::vector<std::string>(group.begin(), group.end());
    }
    return {};
}

std::vector<WinAppEntry> win_build_app_index(AppSources const& sources)
{
    std::vector<WinAppEntry> entries;
    for (auto const& folder : sources.application_folders)
        scan_desktop_entries(entries, folder);
    if (!sources.user_bin_folder.empty())
        scan_user_programs(entries, sources.user_bin_folder);
    for (auto const& built_in : BUILT_INS) {
        for (std::string_view const program : built_in.programs) {
            if (on_path(program, sources.path)) {
                entries.push_back({std::string(built_in.name), {}, std::string(program), {}});
                break;
            }
        }
    }
    std::erase_if(entries, [](WinAppEntry const& entry) { return win_should_skip_app_name(entry.name); });
    std::set<std::string> seen;
    std::erase_if(entries, [&](WinAppEntry const& entry) { return !seen.insert(lowered_trimmed(entry.name)).second; });
    return entries;
}

std::vector<WinAppEntry> win_get_app_index(bool force)
{
    static PoisonableMutex<IndexCache> WIN_APP_INDEX;
    auto const now = std::chrono::steady_clock::now();
    auto cached = WIN_APP_INDEX.with_locked([&](IndexCache& cache) {
        if (force || !cache.built_at || now - *cache.built_at >= std::chrono::seconds(300)) {
            cache.entries = win_build_app_index(environment_app_sources());
            cache.built_at = now;
        }
        return cache.entries;
    });
    // A lock broken by an earlier failure still answers, with a fresh list.
    return cached ? std::move(*cached) : win_build_app_index(environment_app_sources());
}

std::optional<WinAppEntry> win_match_index(std::string_view query, std::vector<WinAppEntry> const& entries)
{
    std::string const key = lowered_trimmed(query);
    if (key.empty() || entries.empty())
        return std::nullopt;
    for (auto const& entry : entries) {
        if (ascii::to_lower(entry.name) == key)
            return entry;
    }
    WinAppEntry const* best = nullptr;
    for (auto const& entry : entries) {
        if (ascii::to_lower(entry.name).find(key) != std::string::npos && (!best || entry.name.size() < best->name.size()))
            best = &entry;
    }
    return best ? std::optional<WinAppEntry>(*best) : std::nullopt;
}

std::optional<WinAppEntry> win_resolve_app(std::string_view query, std::vector<WinAppEntry> const& entries)
{
    if (auto hit = win_match_index(query, entries))
        return hit;
    std::string const own = lowered_trimmed(query);
    for (auto const& member : win_app_alias_names(query)) {
        if (member == own)
            continue;
        if (auto hit = win_match_index(member, entries)) {
            logging::write_stderr_line(
                str_cat("[CUA-open-win] alias resolved '", query, "' via '", member, "' -> '", hit->name, "'"));
            return hit;
        }
    }
    return std::nullopt;
}

} // namespace cua_actions::x11
