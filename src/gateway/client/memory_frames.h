// The memory, personality and user-understanding frames. Pure functions; any thread; none validates or fails, and
// none carries a trace identifier: empty identifiers, slugs and texts are sent as they are, for the Gateway to judge.
#pragma once

#include "gateway/client/frame_params.h"
#include "support/json.h"

#include <optional>
#include <string_view>

namespace gateway_memory_client {

// The command envelope of these frames: the same as gateway_client's, always without a trace identifier.
[[nodiscard]] Json build_gateway_command_frame(std::string_view name, Json params, std::string_view command_id);

// Inserts `value` trimmed under `key` when it is given and not blank; otherwise leaves `params` unchanged.
using gateway_client::insert_optional_string;

// "memory.list" with empty params.
[[nodiscard]] Json build_memory_list_frame(std::string_view command_id);

// "memory.write": `name` and `body` as given; the kind travels under `type`, as given (blank included), or "note"
// when none is given; `description` when not blank (trimmed).
[[nodiscard]] Json build_memory_write_frame(std::string_view name, std::string_view body,
                                            std::optional<std::string_view> kind,
                                            std::optional<std::string_view> description, std::string_view command_id);

// "memory.delete": `slug` as given.
[[nodiscard]] Json build_memory_delete_frame(std::string_view slug, std::string_view command_id);

// "memory.search": `query` as given.
[[nodiscard]] Json build_memory_search_frame(std::string_view query, std::string_view command_id);

// "memory.rollup.run_now": `date` when not blank (trimmed).
[[nodiscard]] Json build_rollup_run_now_frame(std::optional<std::string_view> date, std::string_view command_id);

// "memory.rollup_proposals.list" with empty params.
[[nodiscard]] Json build_rollup_proposals_list_frame(std::string_view command_id);

// "memory.rollup_proposal.apply": `id` as given; `editedName`/`editedBody` when not blank (trimmed).
[[nodiscard]] Json build_rollup_proposal_apply_frame(std::string_view id, std::optional<std::string_view> edited_name,
                                                     std::optional<std::string_view> edited_body,
                                                     std::string_view command_id);

// "memory.rollup_proposal.reject": `id` as given.
[[nodiscard]] Json build_rollup_proposal_reject_frame(std::string_view id, std::string_view command_id);

// "profile.personality.read" with empty params.
[[nodiscard]] Json build_personality_read_frame(std::string_view command_id);

// "profile.personality.write": `text` as given.
[[nodiscard]] Json build_personality_write_frame(std::string_view text, std::string_view command_id);

// "profile.understand_user.run": `requestId`, `profession` (null included) and `scanScope` as given,
// `includeWorkspace` always, `workspace` when not blank (trimmed).
[[nodiscard]] Json build_understand_user_run_frame(std::string_view request_id, Json profession,
                                                   std::string_view scan_scope, bool include_workspace,
                                                   std::optional<std::string_view> workspace,
                                                   std::string_view command_id);

// "profile.understand_user.cancel": `requestId` as given.
[[nodiscard]] Json build_understand_user_cancel_frame(std::string_view request_id, std::string_view command_id);

} // namespace gateway_memory_client
