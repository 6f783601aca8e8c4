// The path check of the file-system plugin for a permitted call: the global file-system scope plus the scope
// records of the grants that allowed the call, with denied entries winning over allowed ones. Pure apart from
// reading the run-time scope; any thread.
#pragma once

#include "core/context/acl_check.h"
#include "core/context/fs_runtime_scope.h"
#include "core/context/path_variables.h"
#include "core/context/permission_set.h"

#include <expected>
#include <string>
#include <string_view>

namespace app_context {

// Permits an absolute path that matches no denied entry and either matches an allowed entry or lies in the
// run-time scope. The path is normalised lexically first, so ".." cannot climb out of an allowed folder;
// callers pass the path they will open (resolved, for an existing file). A relative path, or one outside the
// scope, fails with "forbidden path: " + the path as given.
[[nodiscard]] std::expected<void, std::string> check_fs_path(PermissionSet const& permissions,
    CallPermit const& permit, PathVariables const& variables, FsRuntimeScope const& runtime_scope,
    std::string_view path);

// One scope entry against a normalised absolute path: "$VAR" followed by glob components, where "*" and "?"
// match within a component (leading dots included) and "**" matches any number of components, at least one
// when it ends the entry. An entry whose variable is unknown or unavailable matches nothing.
[[nodiscard]] bool scope_entry_matches(
    std::string_view entry, PathVariables const& variables, std::vector<std::string> const& path_components);

} // namespace app_context
