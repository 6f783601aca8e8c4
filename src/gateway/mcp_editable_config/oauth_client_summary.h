// The pre-registered OAuth client of one MCP server, read from the "mcp-oauth.json" beside the identity's
// "mcp.json". The summary never carries the client secret, only whether there is one.
// Any thread; blocks on the disk and takes no lock.
#pragma once

#include "support/json.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp_editable_config {

inline constexpr std::string_view OAUTH_SETTINGS_UNREADABLE = "Unable to read the current OAuth client settings.";
inline constexpr std::string_view OAUTH_SETTINGS_NOT_JSON = "Current OAuth client settings are not valid JSON.";

struct PreRegisteredOAuthClientSummary {
    std::string client_id {};                   // trimmed, never empty
    bool has_client_secret { false };           // a secret that is not blank
    std::vector<std::string> scopes {};         // accepted tokens, first occurrence order, at least one
    std::string token_endpoint_auth_method {};  // "client_secret_basic", "client_secret_post" or "none"

    friend bool operator==(PreRegisteredOAuthClientSummary const&, PreRegisteredOAuthClientSummary const&) = default;
};

// {clientId, hasClientSecret, scopes, tokenEndpointAuthMethod}.
[[nodiscard]] Json to_json(PreRegisteredOAuthClientSummary const& summary);

// None when the settings file is missing or holds no usable client for `server` (no such member, no accepted
// scope, no client id). A file that cannot be read (a folder, a FIFO, a device, a final link, more than 1 MiB, no
// permission, not UTF-8) fails with OAUTH_SETTINGS_UNREADABLE; one that is not a single JSON document with
// OAUTH_SETTINGS_NOT_JSON.
[[nodiscard]] std::expected<std::optional<PreRegisteredOAuthClientSummary>, std::string>
read_pre_registered_oauth_client_summary(std::filesystem::path const& mcp_json_path, std::string_view server);

} // namespace mcp_editable_config
