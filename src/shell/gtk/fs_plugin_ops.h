// The disk work of the file-system plugin, apart from the window that calls it. Every path is checked as the entry
// it will reach (links resolved, except the final name of an entry that is itself acted on, such as a removed
// link). The checked path's folder is then opened by a walk that follows no link, and the work is done relative
// to that descriptor on the final name, which is never followed either: a folder or name swapped for a link after
// the check fails the call ("forbidden path: ") instead of redirecting it. Blocking; any worker thread.
#pragma once

#include "core/bridge/command_error.h"
#include "core/context/acl_check.h"
#include "core/context/fs_runtime_scope.h"
#include "core/context/path_variables.h"
#include "core/context/permission_set.h"
#include "support/json.h"

#include <cstdint>
#include <string_view>

namespace shell_gtk {

// What the work needs to check paths. The caller keeps the referenced objects alive for the call.
struct FsAccess {
    app_context::PermissionSet const* permissions = nullptr;
    app_context::CallPermit permit {};
    app_context::PathVariables const* variables = nullptr;
    app_context::FsRuntimeScope const* runtime_scope = nullptr;
};

// The largest file a read or copy takes whole into memory (its bytes then travel to the page as JSON).
inline constexpr std::uint64_t MAX_FS_PLUGIN_FILE_BYTES = 64 * 1024 * 1024;

[[nodiscard]] bool is_fs_plugin_command(std::string_view command);

// Runs one implemented command with its payload and answers its value or its error text.
[[nodiscard]] CommandResult run_fs_plugin_command(FsAccess const& access, std::string_view command, Json const& payload);

} // namespace shell_gtk
