/*
 * Holds one registry per query family and gives typed access to it. A waiter inserts its slot
 * through an accessor, the reader's resolve call takes the entry out and sends the reply into it,
 * and a clear call or the final sweep drops entries without a reply. The registries share no lock
 * or state, so an identifier must be resolved and cleared in the family it was inserted in.
 */
#include "core/command_state/pending_response_registries.h"

#include <utility>

namespace command_state {

// NB: The registries are never destroyed: pool threads may still reach them while the process exits.

PendingSessionResponses& pending_session_response_state()
{
    // Initialisation runs once even when threads race to the first call. The static is a
    // reference, so process exit has no destructor to run on the registry.
    static auto& PENDING_SESSION_RESPONSE = *new PendingSessionResponses;
    return PENDING_SESSION_RESPONSE;
}

PendingTextResponses& pending_workspace_response_state()
{
    static auto& PENDING_WORKSPACE_RESPONSE = *new PendingTextResponses;
    return PENDING_WORKSPACE_RESPONSE;
}

PendingTextResponses& pending_git_branches_response_state()
{
    static auto& PENDING_GIT_BRANCHES_RESPONSE = *new PendingTextResponses;
    return PENDING_GIT_BRANCHES_RESPONSE;
}

PendingTextResponses& pending_mcp_editable_response_state()
{
    static auto& PENDING_MCP_EDITABLE_RESPONSE = *new PendingTextResponses;
    return PENDING_MCP_EDITABLE_RESPONSE;
}

// Several command families insert here, so identifiers must differ across all of them: if a hook
// and a steer command used the same one, the second insert would close the first slot and the hook
// waiter would return hook.response_channel_closed.
PendingTextResponses& pending_managed_skill_response_state()
{
    static auto& PENDING_MANAGED_SKILL_RESPONSE = *new PendingTextResponses;
    return PENDING_MANAGED_SKILL_RESPONSE;
}

PendingAttachmentParseResponses& pending_attachment_parse_response_state()
{
    static auto& PENDING_ATTACHMENT_PARSE_RESPONSE = *new PendingAttachmentParseResponses;
    return PENDING_ATTACHMENT_PARSE_RESPONSE;
}

PendingConfigResponses& pending_config_response_state()
{
    static auto& PENDING_CONFIG_RESPONSE = *new PendingConfigResponses;
    return PENDING_CONFIG_RESPONSE;
}

PendingRuntimeDepsResponses& pending_runtime_deps_response_state()
{
    static auto& PENDING_RUNTIME_DEPS_RESPONSE = *new PendingRuntimeDepsResponses;
    return PENDING_RUNTIME_DEPS_RESPONSE;
}

void resolve_pending_session_response(std::string_view command_id, SessionResponse reply)
{
    // The entry leaves the map before the reply is sent, so a second reply for the same identifier
    // finds nothing and is discarded.
    pending_session_response_state().resolve(command_id, std::move(reply));
}

void resolve_pending_workspace_response(std::string_view command_id, TextResponse reply)
{
    pending_workspace_response_state().resolve(command_id, std::move(reply));
}

void resolve_pending_git_branches_response(std::string_view command_id, TextResponse reply)
{
    pending_git_branches_response_state().resolve(command_id, std::move(reply));
}

void resolve_pending_mcp_editable_response(std::string_view command_id, TextResponse reply)
{
    pending_mcp_editable_response_state().resolve(command_id, std::move(reply));
}

void resolve_pending_managed_skill_response(std::string_view command_id, TextResponse reply)
{
    pending_managed_skill_response_state().resolve(command_id, std::move(reply));
}

// This reply type has no error side, so the wait returns it as a success even when the parse
// failed; the caller must look inside the object.
void resolve_pending_attachment_parse_response(std::string_view command_id, AttachmentParseResponse reply)
{
    pending_attachment_parse_response_state().resolve(command_id, std::move(reply));
}

void resolve_pending_config_response_result(std::string_view command_id, ConfigResponse reply)
{
    pending_config_response_state().resolve(command_id, std::move(reply));
}

void resolve_pending_runtime_deps_response(std::string_view command_id, RuntimeDepsResponse reply)
{
    pending_runtime_deps_response_state().resolve(command_id, std::move(reply));
}

void clear_pending_session_response(std::string_view command_id)
{
    // Harmless after a reply, since resolving has already taken the entry out.
    pending_session_response_state().remove(command_id);
}

void clear_pending_workspace_response(std::string_view command_id)
{
    pending_workspace_response_state().remove(command_id);
}

void clear_pending_git_branches_response(std::string_view command_id)
{
    pending_git_branches_response_state().remove(command_id);
}

void clear_pending_mcp_editable_response(std::string_view command_id)
{
    pending_mcp_editable_response_state().remove(command_id);
}

void clear_pending_managed_skill_response(std::string_view command_id)
{
    pending_managed_skill_response_state().remove(command_id);
}

void clear_pending_attachment_parse_response(std::string_view command_id)
{
    pending_attachment_parse_response_state().remove(command_id);
}

void clear_pending_config_response(std::string_view command_id)
{
    pending_config_response_state().remove(command_id);
}

void clear_pending_runtime_deps_response(std::string_view command_id)
{
    pending_runtime_deps_response_state().remove(command_id);
}

void fail_all_pending_responses()
{
    // The registries are emptied one after another, not as one step: a slot inserted into a
    // registry already swept stays pending until its reply or time-out. Emptied registries remain
    // usable for later commands.
    pending_session_response_state().close_all();
    pending_workspace_response_state().close_all();
    pending_git_branches_response_state().close_all();
    pending_mcp_editable_response_state().close_all();
    pending_managed_skill_response_state().close_all();
    pending_attachment_parse_response_state().close_all();
    pending_config_response_state().close_all();
    pending_runtime_deps_response_state().close_all();
}

} // namespace command_state
