// The process-wide pending-response registries, one per family of Gateway queries, each keyed by command
// identifier. A command body leaves a reply slot in its family's registry before it queues its Gateway frame
// (see wait_for_pending_response.h); the Gateway stdout reader completes it with the resolve function of that
// family. Every registry starts empty on first use and lives until the process ends.
// Thread-safe; each call takes exactly one registry lock, briefly.
#pragma once

#include "core/command_state/pending_responses.h"
#include "core/command_state/session_query_failure.h"
#include "support/json.h"
#include "support/ready_json.h"

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace command_state {

// What a reply carries: the Gateway's data, or the failure the reader derived from the Gateway's error object.
// The session and configuration data that only pass through to the caller may come as the text the frame reader
// read them straight into, which the caller answers with as it is.
using ReplyData = std::variant<Json, ReadyJson>;
using SessionResponse = std::expected<ReplyData, SessionQueryFailure>;
using ConfigResponse = std::expected<ReplyData, std::string>;
using TextResponse = std::expected<Json, std::string>;
using AttachmentParseResponse = Json; // a failed parse is a JSON object too
using RuntimeDepsResponse = Json;

using PendingSessionResponses = PendingResponses<SessionResponse>;
using PendingTextResponses = PendingResponses<TextResponse>;
using PendingConfigResponses = PendingResponses<ConfigResponse>;
using PendingAttachmentParseResponses = PendingResponses<AttachmentParseResponse>;
using PendingRuntimeDepsResponses = PendingResponses<RuntimeDepsResponse>;

PendingSessionResponses& pending_session_response_state();
PendingTextResponses& pending_workspace_response_state();
PendingTextResponses& pending_git_branches_response_state();
PendingTextResponses& pending_mcp_editable_response_state();
// Shared by the managed-skill, hook, scheduled-task, agent, agent-configuration and steer commands.
PendingTextResponses& pending_managed_skill_response_state();
PendingAttachmentParseResponses& pending_attachment_parse_response_state();
PendingConfigResponses& pending_config_response_state();
PendingRuntimeDepsResponses& pending_runtime_deps_response_state();

// The reader's side: complete the waiter of `command_id`; a reply without a waiter is discarded.
void resolve_pending_session_response(std::string_view command_id, SessionResponse reply);
void resolve_pending_workspace_response(std::string_view command_id, TextResponse reply);
void resolve_pending_git_branches_response(std::string_view command_id, TextResponse reply);
void resolve_pending_mcp_editable_response(std::string_view command_id, TextResponse reply);
void resolve_pending_managed_skill_response(std::string_view command_id, TextResponse reply);
void resolve_pending_attachment_parse_response(std::string_view command_id, AttachmentParseResponse reply);
void resolve_pending_config_response_result(std::string_view command_id, ConfigResponse reply);
void resolve_pending_runtime_deps_response(std::string_view command_id, RuntimeDepsResponse reply);

// The waiter's side: drop the entry of `command_id`, if any (its waiter then sees the slot closed).
void clear_pending_session_response(std::string_view command_id);
void clear_pending_workspace_response(std::string_view command_id);
void clear_pending_git_branches_response(std::string_view command_id);
void clear_pending_mcp_editable_response(std::string_view command_id);
void clear_pending_managed_skill_response(std::string_view command_id);
void clear_pending_attachment_parse_response(std::string_view command_id);
void clear_pending_config_response(std::string_view command_id);
void clear_pending_runtime_deps_response(std::string_view command_id);

// Called when a Gateway run ends: no reply can come any more, so every waiter still pending in any registry
// fails at once with its family's channel-closed failure instead of waiting out its time-out. Registries whose
// lock is broken are skipped.
void fail_all_pending_responses();

} // namespace command_state
