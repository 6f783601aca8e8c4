/*
 * Builds the command frames for stored memories, rollup proposals, the personality text and the
 * user-understanding run. Each builder fills a params object, or starts from an empty one, and
 * ends in the local envelope function, which keeps trace identifiers out of all of them. Required
 * texts go in untouched, while optional ones pass through insert_optional_string, so a blank
 * optional text looks the same to the receiver as one never given.
 */
#include "gateway/client/memory_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"

namespace gateway_memory_client {

// Shares its name with the gateway_client function that takes a trace identifier, but has no such
// parameter. The builders below go through it, so a change to their envelope belongs here.
Json build_gateway_command_frame(std::string_view name, Json params, std::string_view command_id)
{
    return gateway_client::build_untraced_command_frame(name, std::move(params), command_id);
}

// The key is always written, even for an empty value: "slug" with "" gives {"slug": ""}, not an
// empty object.
static Json single_text_params(std::string_view key, std::string_view value)
{
    Json params = Json::object();
    params[std::string(key)] = value;
    return params;
}

Json build_memory_list_frame(std::string_view command_id)
{
    return build_gateway_command_frame("memory.list", Json::object(), command_id);
}

Json build_memory_write_frame(std::string_view name, std::string_view body, std::optional<std::string_view> kind,
                              std::optional<std::string_view> description, std::string_view command_id)
{
    Json params = Json::object();
    params["name"] = name;
    params["body"] = body;
    // Only an absent kind becomes "note"; a given empty text is sent as "". The description below
    // differs, since a blank one is dropped.
    params["type"] = kind.value_or("note");
    insert_optional_string(params, "description", description);
    return build_gateway_command_frame("memory.write", std::move(params), command_id);
}

Json build_memory_delete_frame(std::string_view slug, std::string_view command_id)
{
    return build_gateway_command_frame("memory.delete", single_text_params("slug", slug), command_id);
}

Json build_memory_search_frame(std::string_view query, std::string_view command_id)
{
    return build_gateway_command_frame("memory.search", single_text_params("query", query), command_id);
}

Json build_rollup_run_now_frame(std::optional<std::string_view> date, std::string_view command_id)
{
    // Without a usable date the params stay an empty object, and the frame is still built.
    Json params = Json::object();
    insert_optional_string(params, "date", date);
    return build_gateway_command_frame("memory.rollup.run_now", std::move(params), command_id);
}

Json build_rollup_proposals_list_frame(std::string_view command_id)
{
    return build_gateway_command_frame("memory.rollup_proposals.list", Json::object(), command_id);
}

Json build_rollup_proposal_apply_frame(std::string_view id, std::optional<std::string_view> edited_name,
                                       std::optional<std::string_view> edited_body, std::string_view command_id)
{
    // The identifier is written even when empty, but a blank edit leaves its key out. An edit can
    // therefore not be used to send an empty name or body.
    Json params = single_text_params("id", id);
    insert_optional_string(params, "editedName", edited_name);
    insert_optional_string(params, "editedBody", edited_body);
    return build_gateway_command_frame("memory.rollup_proposal.apply", std::move(params), command_id);
}

Json build_rollup_proposal_reject_frame(std::string_view id, std::string_view command_id)
{
    return build_gateway_command_frame("memory.rollup_proposal.reject", single_text_params("id", id), command_id);
}

Json build_personality_read_frame(std::string_view command_id)
{
    return build_gateway_command_frame("profile.personality.read", Json::object(), command_id);
}

Json build_personality_write_frame(std::string_view text, std::string_view command_id)
{
    return build_gateway_command_frame("profile.personality.write", single_text_params("text", text), command_id);
}

Json build_understand_user_run_frame(std::string_view request_id, Json profession, std::string_view scan_scope,
                                     bool include_workspace, std::optional<std::string_view> workspace,
                                     std::string_view command_id)
{
    Json params = Json::object();
    params["requestId"] = request_id;
    // Written without a test, so a JSON null profession appears as a null value and the key is
    // always present.
    params["profession"] = std::move(profession);
    params["scanScope"] = scan_scope;
    params["includeWorkspace"] = include_workspace;
    insert_optional_string(params, "workspace", workspace);
    return build_gateway_command_frame("profile.understand_user.run", std::move(params), command_id);
}

// Uses the same "requestId" key as the run frame. Both send the identifier untrimmed, so the same
// argument yields the same text in both.
Json build_understand_user_cancel_frame(std::string_view request_id, std::string_view command_id)
{
    return build_gateway_command_frame("profile.understand_user.cancel", single_text_params("requestId", request_id),
                                       command_id);
}

} // namespace gateway_memory_client
