// The window permission set: which of the shell's plugin commands each window may call, and over which paths
// the file-system plugin may work for the interface. Built once with the context and never changed, so it is
// read from any thread without locks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace app_context {

// Local: the calling page is on the application's own origin.
enum class OriginKind { Local, Remote };

struct Grant {
    // Glob patterns matched case-sensitively against the calling window's label.
    std::vector<std::string> window_patterns {};
    OriginKind origin { OriginKind::Local };
    // The command scope record that goes with this grant (file-system commands only).
    std::optional<int> scope {};
};

// Path patterns: "$HOME/.kelvo", "$HOME/.kelvo/**", "$APPDATA/**".
struct ScopeEntries {
    std::vector<std::string> allowed {};
    std::vector<std::string> denied {};
};

struct PermissionSet {
    // Plugin command key ("plugin:window|set_size") to its grants, never empty.
    std::map<std::string, std::vector<Grant>, std::less<>> commands {};
    // Scope number to its entries.
    std::map<int, ScopeEntries> command_scopes {};
    // Plugin name to the entries that apply to every command of that plugin.
    std::map<std::string, ScopeEntries, std::less<>> global_scopes {};
};

// The main window ("main") and the screen-capture overlays ("screenshot_capture*") with their grants.
[[nodiscard]] PermissionSet generated_permission_set();

} // namespace app_context
