// The families of Gateway queries that wait in a pending-response registry: the caller prefixes their command
// identifiers are made with, the default time-out of their wait, and the waiter's own failures. The session
// family fails with SessionQueryFailure records (code and message, always retryable); every other family fails
// with the plain text in `message`. Immutable data.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

namespace command_state {

struct FailureText {
    std::string_view code;    // empty for families that fail with a plain text
    std::string_view message; // the plain text, or the record's message
};

struct ResponseFamily {
    std::string_view name;
    // Caller prefixes of the waiting commands. The workspace family's one entry is the start that all of its
    // callers' prefixes share.
    std::span<std::string_view const> caller_prefixes;
    std::chrono::milliseconds timeout{0};
    FailureText lock_failure;   // the registry's lock is broken; nothing was queued
    FailureText channel_closed; // the slot closed without a reply
    FailureText timed_out;      // no reply within the time-out
    // The session family wraps the dispatch error text in a record with this code; others answer the text alone.
    std::string_view dispatch_failed_code;
};

namespace response_family_detail {

inline constexpr std::string_view SESSION_PREFIXES[] = {
    "desktop_session_list",           "desktop_session_create",          "desktop_session_reset",
    "desktop_session_update",         "desktop_session_display_page",    "desktop_session_display_content",
    "desktop_session_display_search", "desktop_session_display_context",
};
inline constexpr std::string_view WORKSPACE_PREFIXES[] = {"desktop_workspace_"};
inline constexpr std::string_view GIT_BRANCHES_PREFIXES[] = {"desktop_git_branches"};
inline constexpr std::string_view MCP_EDITABLE_PREFIXES[] = {"desktop_mcp_editable"};
inline constexpr std::string_view MANAGED_SKILL_PREFIXES[] = {"desktop_managed_skill"};
inline constexpr std::string_view HOOK_PREFIXES[] = {"desktop_hook"};
inline constexpr std::string_view SCHEDULED_TASK_PREFIXES[] = {"desktop_scheduled_task"};
inline constexpr std::string_view AGENT_PREFIXES[] = {"desktop_agent"};
inline constexpr std::string_view AGENT_CONFIG_PREFIXES[] = {"desktop_agent_config"};
inline constexpr std::string_view STEER_PREFIXES[] = {"desktop_steer"};
inline constexpr std::string_view ATTACHMENT_PARSE_PREFIXES[] = {"desktop_attachment_parse"};
inline constexpr std::string_view CONFIG_PREFIXES[] = {"desktop_config_get"};
inline constexpr std::string_view RUNTIME_DEPS_PREFIXES[] = {"desktop_runtime_deps_status"};

constexpr FailureText text(std::string_view message) { return FailureText{.code = {}, .message = message}; }

} // namespace response_family_detail

// Waits in the session registry.
inline constexpr ResponseFamily SESSION_FAMILY{
    .name = "session",
    .caller_prefixes = response_family_detail::SESSION_PREFIXES,
    .timeout = std::chrono::seconds(30),
    .lock_failure = {"runtime-gateway.session_query.state_unavailable", "failed to acquire session response lock"},
    .channel_closed = {"runtime-gateway.session_query.channel_closed", "session query response channel closed"},
    .timed_out = {"runtime-gateway.session_query.timeout",
                  "timed out after 30 seconds waiting for session query response"},
    .dispatch_failed_code = "runtime-gateway.session_query.dispatch_failed",
};

// Waits in the workspace registry.
inline constexpr ResponseFamily WORKSPACE_FAMILY{
    .name = "workspace",
    .caller_prefixes = response_family_detail::WORKSPACE_PREFIXES,
    .timeout = std::chrono::seconds(15),
    .lock_failure = response_family_detail::text("failed to acquire workspace response lock"),
    .channel_closed = response_family_detail::text("workspace response channel closed"),
    .timed_out = response_family_detail::text("timed out waiting for workspace response"),
    .dispatch_failed_code = {},
};

// Waits in the git-branches registry.
inline constexpr ResponseFamily GIT_BRANCHES_FAMILY{
    .name = "git branches",
    .caller_prefixes = response_family_detail::GIT_BRANCHES_PREFIXES,
    .timeout = std::chrono::seconds(5),
    .lock_failure = response_family_detail::text("failed to acquire git branches response lock"),
    .channel_closed = response_family_detail::text("Git branches response channel closed"),
    .timed_out = response_family_detail::text("timed out waiting for Git branches"),
    .dispatch_failed_code = {},
};

// Waits in the MCP editable-configuration registry.
inline constexpr ResponseFamily MCP_EDITABLE_FAMILY{
    .name = "MCP editable configuration",
    .caller_prefixes = response_family_detail::MCP_EDITABLE_PREFIXES,
    .timeout = std::chrono::seconds(15),
    .lock_failure = response_family_detail::text("failed to acquire MCP editable response lock"),
    .channel_closed = response_family_detail::text("MCP editable configuration response channel closed"),
    .timed_out = response_family_detail::text("timed out waiting for MCP editable configuration"),
    .dispatch_failed_code = {},
};

// The six commands below share the managed-skill registry; each fails with its own word + a fixed suffix.
inline constexpr ResponseFamily MANAGED_SKILL_FAMILY{
    .name = "managed_skill",
    .caller_prefixes = response_family_detail::MANAGED_SKILL_PREFIXES,
    .timeout = std::chrono::seconds(30), // the managed-skill command passes its own
    .lock_failure = response_family_detail::text("managed_skill.response_lock_failed"),
    .channel_closed = response_family_detail::text("managed_skill.response_channel_closed"),
    .timed_out = response_family_detail::text("managed_skill.response_timeout"),
    .dispatch_failed_code = {},
};
inline constexpr ResponseFamily HOOK_FAMILY{
    .name = "hook",
    .caller_prefixes = response_family_detail::HOOK_PREFIXES,
    .timeout = std::chrono::seconds(30),
    .lock_failure = response_family_detail::text("hook.response_lock_failed"),
    .channel_closed = response_family_detail::text("hook.response_channel_closed"),
    .timed_out = response_family_detail::text("hook.response_timeout"),
    .dispatch_failed_code = {},
};
inline constexpr ResponseFamily SCHEDULED_TASK_FAMILY{
    .name = "scheduled_task",
    .caller_prefixes = response_family_detail::SCHEDULED_TASK_PREFIXES,
    .timeout = std::chrono::seconds(30),
    .lock_failure = response_family_detail::text("scheduled_task.response_lock_failed"),
    .channel_closed = response_family_detail::text("scheduled_task.response_channel_closed"),
    .timed_out = response_family_detail::text("scheduled_task.response_timeout"),
    .dispatch_failed_code = {},
};
inline constexpr ResponseFamily AGENT_FAMILY{
    .name = "agent",
    .caller_prefixes = response_family_detail::AGENT_PREFIXES,
    .timeout = std::chrono::seconds(30),
    .lock_failure = response_family_detail::text("agent.response_lock_failed"),
    .channel_closed = response_family_detail::text("agent.response_channel_closed"),
    .timed_out = response_family_detail::text("agent.response_timeout"),
    .dispatch_failed_code = {},
};
inline constexpr ResponseFamily AGENT_CONFIG_FAMILY{
    .name = "agent_config",
    .caller_prefixes = response_family_detail::AGENT_CONFIG_PREFIXES,
    .timeout = std::chrono::seconds(30),
    .lock_failure = response_family_detail::text("agent_config.response_lock_failed"),
    .channel_closed = response_family_detail::text("agent_config.response_channel_closed"),
    .timed_out = response_family_detail::text("agent_config.response_timeout"),
    .dispatch_failed_code = {},
};
inline constexpr ResponseFamily STEER_FAMILY{
    .name = "steer",
    .caller_prefixes = response_family_detail::STEER_PREFIXES,
    .timeout = std::chrono::seconds(30),
    .lock_failure = response_family_detail::text("steer.response_lock_failed"),
    .channel_closed = response_family_detail::text("steer.response_channel_closed"),
    .timed_out = response_family_detail::text("steer.response_timeout"),
    .dispatch_failed_code = {},
};

// Waits in the attachment-parse registry. The parse command passes the parser time-out it is configured with;
// this is its default.
inline constexpr ResponseFamily ATTACHMENT_PARSE_FAMILY{
    .name = "attachment parse",
    .caller_prefixes = response_family_detail::ATTACHMENT_PARSE_PREFIXES,
    .timeout = std::chrono::seconds(900),
    .lock_failure = response_family_detail::text("failed to acquire attachment parse response lock"),
    .channel_closed = response_family_detail::text("attachment parse response channel closed"),
    .timed_out = response_family_detail::text("timed out waiting for Gateway attachment.parse"),
    .dispatch_failed_code = {},
};

// Waits in the configuration registry.
inline constexpr ResponseFamily CONFIG_FAMILY{
    .name = "configuration",
    .caller_prefixes = response_family_detail::CONFIG_PREFIXES,
    .timeout = std::chrono::seconds(3),
    .lock_failure = response_family_detail::text("failed to acquire config response lock"),
    .channel_closed = response_family_detail::text("Gateway config response channel closed"),
    .timed_out = response_family_detail::text("timed out waiting for Gateway config"),
    .dispatch_failed_code = {},
};

// Waits in the runtime-dependency registry: the runtime-dependency status command, and the Python runtime
// status command, whose time-out text differs.
inline constexpr ResponseFamily RUNTIME_DEPS_FAMILY{
    .name = "runtime dependencies",
    .caller_prefixes = response_family_detail::RUNTIME_DEPS_PREFIXES,
    .timeout = std::chrono::seconds(5),
    .lock_failure = response_family_detail::text("failed to acquire runtime deps response lock"),
    .channel_closed = response_family_detail::text("runtime deps status response channel closed"),
    .timed_out = response_family_detail::text("timed out waiting for runtime deps status"),
    .dispatch_failed_code = {},
};
inline constexpr ResponseFamily PYTHON_RUNTIME_STATUS_FAMILY{
    .name = "python runtime status",
    .caller_prefixes = response_family_detail::RUNTIME_DEPS_PREFIXES,
    .timeout = std::chrono::seconds(5),
    .lock_failure = response_family_detail::text("failed to acquire runtime deps response lock"),
    .channel_closed = response_family_detail::text("runtime deps status response channel closed"),
    .timed_out = response_family_detail::text("timed out waiting for Gateway runtime deps status"),
    .dispatch_failed_code = {},
};

} // namespace command_state
