/*
 * Builds the table that says which window may call which plugin command, and which path patterns
 * go with the file-system commands. Constant tables hold the data, and one function expands them
 * into the maps of the set. Shared commands are granted to the main window and the capture
 * overlays, the remaining ones to the main window alone. File-system grants refer by number to
 * scope records filled from a second table, so the two tables must agree on the numbers.
 */
#include "core/context/permission_set.h"

#include "support/str_cat.h"

#include <array>
#include <span>
#include <utility>
#include <string_view>

namespace app_context {

namespace {

constexpr std::string_view MAIN_WINDOW = "main";
// The trailing star lets one grant cover each window whose label starts with this text.
constexpr std::string_view CAPTURE_OVERLAYS = "screenshot_capture*";

// The span only refers to a command array, so that array must outlive the table; the ones here are
// constants of the program.
struct PluginCommands {
    std::string_view plugin;
    std::span<std::string_view const> commands;
};

// The default permission sets of the shell's built-in plugins, which every window of the interface receives.
constexpr std::array<std::string_view, 8> APP_COMMANDS { "bundle_type", "identifier", "name", "register_listener",
    "remove_listener", "supports_multiple_windows", "version", "shell_version" };
constexpr std::array<std::string_view, 4> EVENT_COMMANDS { "emit", "emit_to", "listen", "unlisten" };
constexpr std::array<std::string_view, 5> IMAGE_COMMANDS { "from_bytes", "from_path", "new", "rgba", "size" };
constexpr std::array<std::string_view, 22> MENU_COMMANDS { "append", "create_default", "get", "insert", "is_checked",
    "is_enabled", "items", "new", "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
    "set_enabled", "set_icon", "set_text", "text" };
constexpr std::array<std::string_view, 8> PATH_COMMANDS { "basename", "dirname", "extname", "is_absolute", "join",
    "normalize", "resolve", "resolve_directory" };
constexpr std::array<std::string_view, 1> RESOURCES_COMMANDS { "close" };
constexpr std::array<std::string_view, 12> TRAY_COMMANDS { "get_by_id", "new", "remove_by_id", "set_icon",
    "set_icon_as_template", "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible" };
constexpr std::array<std::string_view, 4> WEBVIEW_COMMANDS { "get_all_webviews", "internal_toggle_devtools",
    "webview_position", "webview_size" };
constexpr std::array<std::string_view, 28> WINDOW_COMMANDS { "activity_name", "available_monitors",
    "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
    "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
    "scene_identifier", "theme", "title" };

// The array sizes are written by hand. A size larger than its list would compile and leave empty
// names at the end, which would become keys such as "plugin:menu|".
constexpr std::array<PluginCommands, 9> SHARED_COMMANDS { {
    { "app", APP_COMMANDS },
    { "event", EVENT_COMMANDS },
    { "image", IMAGE_COMMANDS },
    { "menu", MENU_COMMANDS },
    { "path", PATH_COMMANDS },
    { "resources", RESOURCES_COMMANDS },
    { "tray", TRAY_COMMANDS },
    { "webview", WEBVIEW_COMMANDS },
    { "window", WINDOW_COMMANDS },
} };

// What only the main window may do besides: move and size itself, dialogs, opening links, shortcuts.
constexpr std::array<std::string_view, 9> MAIN_WINDOW_COMMANDS { "center", "minimize", "set_focus", "set_min_size",
    "set_size", "set_theme", "show", "start_dragging", "unminimize" };
constexpr std::array<std::string_view, 3> DIALOG_COMMANDS { "message", "open", "save" };
constexpr std::array<std::string_view, 1> SHELL_COMMANDS { "open" };
constexpr std::array<std::string_view, 3> SHORTCUT_COMMANDS { "is_registered", "register", "unregister" };

// "window" appears here and in the shared table, with different commands. Keep the two lists
// disjoint: this table is applied later and replaces the grants of a key, so a command named in
// both would lose its overlay grant.
constexpr std::array<PluginCommands, 4> MAIN_ONLY_COMMANDS { {
    { "window", MAIN_WINDOW_COMMANDS },
    { "dialog", DIALOG_COMMANDS },
    { "shell", SHELL_COMMANDS },
    { "global-shortcut", SHORTCUT_COMMANDS },
} };

// Whether a scope lists each home folder itself besides everything below it, or only what is
// below. A "$HOME/.kelvo" entry is present in the first case and absent in the second.
enum class HomeScope { FoldersWithContents, ContentsOnly };
enum class DefaultGrant { Yes, No };

// One row yields up to two grants: one tied to the numbered scope, and one without a scope if
// also_without_scope is Yes. A row with neither would leave a command with an empty grant list,
// which the permission set rules out.
struct FsGrant {
    std::string_view command;
    std::optional<int> scope;
    DefaultGrant also_without_scope;
};

// The file-system commands of the main window; scopes 1-12 name the home-folder entries below.
constexpr std::array<FsGrant, 16> FS_GRANTS { {
    { "read_file", 1, DefaultGrant::Yes },
    { "read_text_file", 2, DefaultGrant::Yes },
    { "read_dir", 3, DefaultGrant::Yes },
    { "exists", 4, DefaultGrant::Yes },
    { "mkdir", 5, DefaultGrant::Yes },
    { "write_text_file", 6, DefaultGrant::No },
    { "write_file", 7, DefaultGrant::No },
    { "open", 7, DefaultGrant::No },
    { "write", 7, DefaultGrant::No },
    { "copy_file", 8, DefaultGrant::No },
    { "remove", 9, DefaultGrant::No },
    { "rename", 10, DefaultGrant::No },
    { "lstat", 11, DefaultGrant::No },
    { "stat", 12, DefaultGrant::No },
    { "read_text_file_lines", std::nullopt, DefaultGrant::Yes },
    { "read_text_file_lines_next", std::nullopt, DefaultGrant::Yes },
} };

// Every number used in the grant table needs a row here, or its grant would point to a scope
// record that does not exist. Scopes 5 to 10 belong to commands such as mkdir, write_file, remove
// and rename and leave out the folders themselves; the scopes of the reading and stat commands
// include them.
constexpr std::array<std::pair<int, HomeScope>, 12> FS_SCOPE_REACH { {
    { 1, HomeScope::FoldersWithContents },
    { 2, HomeScope::FoldersWithContents },
    { 3, HomeScope::FoldersWithContents },
    { 4, HomeScope::FoldersWithContents },
    { 5, HomeScope::ContentsOnly },
    { 6, HomeScope::ContentsOnly },
    { 7, HomeScope::ContentsOnly },
    { 8, HomeScope::ContentsOnly },
    { 9, HomeScope::ContentsOnly },
    { 10, HomeScope::ContentsOnly },
    { 11, HomeScope::FoldersWithContents },
    { 12, HomeScope::FoldersWithContents },
} };

// The per-user home folders of the four edition and environment combinations, and the templates folder.
constexpr std::array<std::string_view, 5> HOME_FOLDERS { "$HOME/.kelvo", "$HOME/.kelvo-test",
    "$HOME/.kelvo-enterprise", "$HOME/.kelvo-enterprise-test", "$HOME/.kelvo-templates" };

constexpr std::array<std::string_view, 15> FS_GLOBAL_ALLOWED { "$APPCONFIG", "$APPDATA", "$APPLOCALDATA",
    "$APPCACHE", "$APPLOG", "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
    "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**" };
// The web view's own browser profile stays out of the interface's reach.
constexpr std::string_view FS_GLOBAL_DENIED = "$APPLOCALDATA/EBWebView/**";

// Gives the key format of the commands map: "fs" and "read_file" become "plugin:fs|read_file".
std::string command_key(std::string_view plugin, std::string_view command)
{
    return str_cat("plugin:", plugin, "|", command);
}

// Every grant made here is for pages on the application's own origin; without a second argument it
// carries no scope record.
Grant grant_for(std::string_view pattern, std::optional<int> scope = std::nullopt)
{
    return Grant { .window_patterns = { std::string(pattern) }, .origin = OriginKind::Local, .scope = scope };
}

// With five home folders this gives ten entries when the folders are included, otherwise five.
std::vector<std::string> home_scope_entries(HomeScope reach)
{
    std::vector<std::string> entries;
    for (auto folder : HOME_FOLDERS) {
        if (reach == HomeScope::FoldersWithContents)
            entries.emplace_back(folder);
        entries.push_back(str_cat(folder, "/**"));
    }
    return entries;
}

} // namespace

PermissionSet generated_permission_set()
{
    PermissionSet set;
    // Each shared command gets two separate grants, one per window pattern.
    for (auto const& group : SHARED_COMMANDS) {
        for (auto command : group.commands)
            set.commands[command_key(group.plugin, command)] = { grant_for(MAIN_WINDOW), grant_for(CAPTURE_OVERLAYS) };
    }
    for (auto const& group : MAIN_ONLY_COMMANDS) {
        for (auto command : group.commands)
            set.commands[command_key(group.plugin, command)] = { grant_for(MAIN_WINDOW) };
    }
    for (auto const& fs : FS_GRANTS) {
        // The lookup creates the empty list that the next steps fill. "read_file" ends with two
        // grants (scope 1 and no scope), "write_file" with one (scope 7), "read_text_file_lines"
        // with one that has no scope.
        auto& grants = set.commands[command_key("fs", fs.command)];
        if (fs.scope)
            grants.push_back(grant_for(MAIN_WINDOW, fs.scope));
        if (fs.also_without_scope == DefaultGrant::Yes)
            grants.push_back(grant_for(MAIN_WINDOW));
    }
    // Several commands can share a record: "write_file", "open" and "write" all refer to number 7.
    for (auto const& [number, reach] : FS_SCOPE_REACH)
        set.command_scopes[number] = ScopeEntries { .allowed = home_scope_entries(reach), .denied = {} };

    ScopeEntries& fs_global = set.global_scopes["fs"];
    fs_global.allowed.assign(FS_GLOBAL_ALLOWED.begin(), FS_GLOBAL_ALLOWED.end());
    fs_global.denied.emplace_back(FS_GLOBAL_DENIED);
    return set;
}

} // namespace app_context
