// The "mcp." frames for MCP servers. Pure functions; any thread.
//
// Server names, commands and request identifiers are trimmed; a required one that is missing or blank fails with
// "{label} must be a non-empty string". Server configurations are opaque: they must be JSON objects and travel
// unchanged. Only "mcp.set_enabled" forwards a trace identifier. A builder answers the frame or the first failing
// check's text.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// "mcp.list" with empty params; never fails.
[[nodiscard]] Json build_mcp_list_frame(std::string_view command_id);

// A frame named `frame_name` whose only parameter is the required, trimmed server `name`, checked under `label`.
[[nodiscard]] std::expected<Json, std::string> build_mcp_name_frame(std::string_view frame_name,
                                                                    std::string_view label,
                                                                    std::optional<std::string_view> name,
                                                                    std::string_view command_id);

// "mcp.config.editable_path"; its caller names the request with next_mcp_editable_command_id().
[[nodiscard]] std::expected<Json, std::string> build_mcp_editable_config_frame(std::optional<std::string_view> name,
                                                                               std::string_view command_id);

// "mcp.add": `name` (required), then `config` (an object).
[[nodiscard]] std::expected<Json, std::string> build_mcp_add_frame(std::optional<std::string_view> name, Json config,
                                                                   std::string_view command_id);

// "mcp.which": `command` (required), `requestId` when not blank.
[[nodiscard]] std::expected<Json, std::string> build_mcp_which_frame(std::optional<std::string_view> command,
                                                                     std::optional<std::string_view> request_id,
                                                                     std::string_view command_id);

// "mcp.stderr": `name` (required), `requestId` when not blank.
[[nodiscard]] std::expected<Json, std::string> build_mcp_stderr_frame(std::optional<std::string_view> name,
                                                                      std::optional<std::string_view> request_id,
                                                                      std::string_view command_id);

// "mcp.dry_run": `config` (an object), `requestId` when not blank.
[[nodiscard]] std::expected<Json, std::string> build_mcp_dry_run_frame(std::optional<std::string_view> request_id,
                                                                       Json config, std::string_view command_id);

// "mcp.test_config": `config` (an object).
[[nodiscard]] std::expected<Json, std::string> build_mcp_test_config_frame(Json config, std::string_view command_id);

// "mcp.set_enabled": `name` (required) and `enabled`; the caller's trace identifier goes into the envelope.
[[nodiscard]] std::expected<Json, std::string> build_mcp_set_enabled_frame(std::optional<std::string_view> name,
                                                                           bool enabled,
                                                                           std::optional<std::string_view> trace_id,
                                                                           std::string_view command_id);

// "mcp.config.upsert": `name` (required), `config` (an object), then `oauthClient`, which when given must be an
// object too (JSON null included: a given client that is not an object is refused, not dropped).
[[nodiscard]] std::expected<Json, std::string> build_mcp_config_upsert_frame(std::optional<std::string_view> name,
                                                                             Json config,
                                                                             std::optional<Json> oauth_client,
                                                                             std::string_view command_id);

// "mcp.approval.respond": `name` (required), the trimmed `decision` ("allow" or "deny"), then the trimmed `scope`
// ("once" or "always"; absent or blank sends none).
[[nodiscard]] std::expected<Json, std::string> build_mcp_approval_respond_frame(std::optional<std::string_view> name,
                                                                                std::string_view decision,
                                                                                std::optional<std::string_view> scope,
                                                                                std::string_view command_id);

} // namespace gateway_client
