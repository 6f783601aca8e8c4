// The command fragments a script may not contain, tested on its lower-cased text with white space collapsed.
// NB: This list catches accidents and careless scripts; it is no sandbox, since PowerShell can spell any command
// in ways the list cannot see. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cua_actions {

// The script lower-cased (full Unicode case mapping) with every run of white space as one blank, and no blank
// at either end.
[[nodiscard]] std::string powershell_check_text(std::string_view script);

// The first refused fragment the script contains, in the list's order; nothing when it contains none.
[[nodiscard]] std::optional<std::string_view> blocked_powershell_fragment(std::string_view script);

} // namespace cua_actions
