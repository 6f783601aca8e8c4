/*
 * Decides whether a page's call may proceed by looking up the command's grants and keeping those
 * that fit the caller's origin kind and window label. Two kinds of call leave early with an empty
 * permit, so an empty grant list in a successful result means the call was not checked; a checked
 * call without a matching grant ends as an error.
 */
#include "core/context/acl_check.h"

#include "core/context/glob_match.h"
#include "support/str_cat.h"

#include <algorithm>

namespace app_context {

namespace {

bool grant_counts(Grant const& grant, std::string_view window_label, OriginKind origin)
{
    if (grant.origin != origin)
        return false;
    // One matching pattern is enough; a grant with no patterns matches no window, because any_of
    // over an empty range is false.
    return std::any_of(grant.window_patterns.begin(), grant.window_patterns.end(),
        [&](std::string const& pattern) { return glob_match(pattern, window_label); });
}

} // namespace

std::expected<CallPermit, std::string> check_call(
    PermissionSet const& permissions, std::string_view command, std::string_view window_label, PageOrigin const& origin)
{
    bool const program_command = !command.starts_with("plugin:");
    if ((program_command && origin.kind == OriginKind::Local) || command == CHANNEL_DATA_COMMAND)
        return CallPermit {};

    auto refused = [&] { return std::unexpected(str_cat("Command ", command, " not allowed by ACL")); };
    auto const entry = permissions.commands.find(command);
    if (entry == permissions.commands.end())
        return refused();

    CallPermit permit;
    // Iterates by reference because the permit keeps the addresses of these grants; a copied loop
    // variable would leave dangling pointers.
    for (auto const& grant : entry->second) {
        if (grant_counts(grant, window_label, origin.kind))
            permit.grants.push_back(&grant);
    }
    if (permit.grants.empty())
        return refused();
    return permit;
}

} // namespace app_context
