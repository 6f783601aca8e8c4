// The check of one call from a page against the window permission set, before the call reaches a plugin.
// Pure; any thread.
#pragma once

#include "core/context/permission_set.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// The shell's internal command that fetches queued channel data; it is never checked.
inline constexpr std::string_view CHANNEL_DATA_COMMAND = "plugin:__internal|fetch_channel_data";

struct PageOrigin {
    OriginKind kind { OriginKind::Local };
    // The page's URL when the origin is remote.
    std::string url {};
};

// What allows a call: the grants that count (none for an unchecked call). Points into the permission set,
// which outlives every call.
struct CallPermit {
    std::vector<Grant const*> grants {};
};

// A program command from a local page and the channel-data command pass unchecked; every other call needs a
// grant under its exact key whose origin kind and window pattern match. Refusal text:
// "Command {command} not allowed by ACL".
[[nodiscard]] std::expected<CallPermit, std::string> check_call(
    PermissionSet const& permissions, std::string_view command, std::string_view window_label, PageOrigin const& origin);

} // namespace app_context
