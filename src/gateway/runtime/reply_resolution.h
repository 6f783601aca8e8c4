// Turning the Gateway's reply frames into what each waiting command body receives, and handing it to the waiter's
// registry (the pending-response registries of the command state; maintenance and connector-verification waiters
// through the template subsystems' handlers). Each resolver takes one family's frames, maps "result" and "error"
// frames (ok, data, error object, with the family's defaults for missing members) and delivers; a frame of another
// type, a reply without a waiter or a broken registry lock drops the value silently.
// Runs on the supervisor's thread; each delivery takes one registry lock briefly.
#pragma once

#include "core/command_state/session_query_failure.h"
#include "gateway/runtime/control_handlers.h"
#include "gateway/runtime/frame_parser.h"
#include "support/json.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace gateway_runtime {

// Command identifier prefixes by which replies are told apart ("cmd_" + the caller's prefix + "_").
inline constexpr std::string_view SESSION_DISPLAY_PREFIXES[] = {
    "cmd_desktop_session_display_page_", "cmd_desktop_session_display_search_",
    "cmd_desktop_session_display_content_", "cmd_desktop_session_display_context_"};
inline constexpr std::string_view SESSION_PREFIXES[] = {
    "cmd_desktop_session_display_page_", "cmd_desktop_session_display_search_",
    "cmd_desktop_session_display_content_", "cmd_desktop_session_display_context_",
    "cmd_desktop_session_load_",         "cmd_desktop_session_list_",
    "cmd_desktop_session_create_",       "cmd_desktop_session_reset_",
    "cmd_desktop_session_update_"};
inline constexpr std::string_view MANAGED_SKILL_FAMILY_PREFIXES[] = {
    "cmd_desktop_managed_skill_", "cmd_desktop_scheduled_task_", "cmd_desktop_agent_", "cmd_desktop_steer_",
    "cmd_desktop_hook_"};
inline constexpr std::string_view MCP_EDITABLE_PREFIX = "cmd_desktop_mcp_editable_";
inline constexpr std::string_view CONNECTOR_VERIFY_PREFIX = "cmd_template_connector_verify_";
inline constexpr std::string_view CONFIG_PREFIX = "cmd_desktop_config_get_";
inline constexpr std::string_view ATTACHMENT_PARSE_PREFIX = "cmd_desktop_attachment_parse_";
inline constexpr std::string_view GIT_BRANCHES_PREFIX = "cmd_desktop_git_branches_";
inline constexpr std::string_view WORKSPACE_PREFIX = "cmd_desktop_workspace_";
inline constexpr std::string_view RUNTIME_DEPS_PREFIX = "cmd_desktop_runtime_deps_";

// Whether the frame's `commandId` is a string that begins with `prefix` (or one of `prefixes`).
[[nodiscard]] bool has_command_prefix(Json const& frame, std::string_view prefix);
[[nodiscard]] bool has_command_prefix(Json const& frame, std::span<std::string_view const> prefixes);

// The session failure of a Gateway error object (null when absent).
[[nodiscard]] command_state::SessionQueryFailure session_query_failure(Json const* error);

// The family defaults for a reply without data or without an error object.
[[nodiscard]] Json empty_git_branches();            // {"branches": [], "gitRoot": ""}
[[nodiscard]] Json empty_attachment_parse_result(); // the "empty result" parse failure
[[nodiscard]] Json default_runtime_deps_error();    // {"code": "gateway.runtime_deps.failed", "message": ...}

// Each acts only on the frames of its family's prefixes and on the types that family answers. The overloads that
// take the frame for good move its data to the waiter instead of copying it; a session reply's data read as its
// ready text reaches the waiter as that text.
void resolve_gateway_session_response(Json const& frame);
void resolve_gateway_session_response(ParsedFrame&& frame);
void resolve_gateway_workspace_response(Json const& frame);
void resolve_gateway_git_branches_response(Json const& frame);
void resolve_gateway_mcp_editable_response(Json const& frame);
void resolve_gateway_mcp_editable_response(Json&& frame);
void resolve_gateway_managed_skill_response(Json const& frame);
void resolve_gateway_managed_skill_response(Json&& frame);
void resolve_gateway_config_response(Json const& frame);
// A configuration or session reply with data that a caller waits for (a session list of thousands, say): its data
// is serialised once into the frame's ready data (unless the frame reader read it so), so the caller's answer and
// the page's event share one text. Whom to answer once the event is out (resolve_gateway_shared_answer); nothing
// when the frame goes the usual way.
struct SharedAnswer {
    enum class Family { Config, Session };
    Family family = Family::Config;
    std::string command_id;
};
[[nodiscard]] std::optional<SharedAnswer> share_gateway_reply_answer(ParsedFrame& frame);
// Whether a reply with this head, when it says ok, has its data passed to a waiting caller as it is: shared as
// above, or a session display reply, which only its registry's waiter takes. The frame reader then reads the data
// straight into its ready text (frame_parser.h); takes the registry's lock briefly.
[[nodiscard]] bool wants_ready_reply_data(ReplyHead const& head);
void resolve_gateway_shared_answer(SharedAnswer const& shared, ReadyJson ready_text);
void resolve_gateway_attachment_parse_response(Json const& frame);
void resolve_gateway_runtime_deps_response(Json const& frame);

// The outcome of control frame "template.maintenance.result" (members at the top level), keyed by `requestId`.
[[nodiscard]] std::expected<Json, std::string> maintenance_result_outcome(Json const& frame,
                                                                          GatewayControlHandlers const& handlers);
void resolve_maintenance_result(Json const& frame, GatewayControlHandlers const& handlers);

// "sha256:" + the 64 lower-case hex digits of an accepted package, else "template.package.connector_verify_failed";
// none for frames that are neither "result" nor "error".
[[nodiscard]] std::optional<std::expected<std::string, std::string>> connector_verification_outcome(Json const& frame);
void resolve_connector_verification_frame(Json const& frame, GatewayControlHandlers const& handlers);

} // namespace gateway_runtime
