/*
 * Checks the arguments of a suggestion request and builds its frame. Checks come first and return
 * at the first refusal; the params are filled only after the last one has passed.
 */
#include "gateway/client/suggestions_frame.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"
#include "support/str_cat.h"

namespace gateway_client {

// Both bounds are inclusive: 1 and 6 pass, 0 and 7 are refused. The refusal text spells the
// numbers out, so it must be changed together with these constants.
static constexpr std::uint32_t MIN_SUGGESTION_COUNT = 1;
static constexpr std::uint32_t MAX_SUGGESTION_COUNT = 6;

std::expected<Json, std::string> build_workspace_suggestions_generate_frame(
    std::optional<std::string_view> workspace, Json profession, std::optional<std::string_view> lang,
    std::uint32_t count, std::optional<std::string_view> request_id, bool force, std::optional<std::string_view> mode,
    std::optional<std::string_view> session_id, std::string_view command_id)
{
    auto checked_request_id = normalize_required_string("workspace.suggestions.generate requestId", request_id);
    if (!checked_request_id)
        return std::unexpected(std::move(checked_request_id.error()));
    auto checked_lang = normalize_required_string("workspace.suggestions.generate lang", lang);
    if (!checked_lang)
        return std::unexpected(std::move(checked_lang.error()));
    // The match is exact after normalizing, so "en-US" is refused and not shortened to "en".
    if (*checked_lang != "zh" && *checked_lang != "en")
        return std::unexpected(str_cat("workspace.suggestions.generate lang is unsupported: ", *checked_lang));
    if (count < MIN_SUGGESTION_COUNT || count > MAX_SUGGESTION_COUNT)
        return std::unexpected(std::string("workspace.suggestions.generate count must be from 1 to 6"));
    // Only an absent or blank mode gets the default; an unknown word is refused below.
    std::string_view const checked_mode = trimmed_non_blank(mode).value_or("cowork");
    if (checked_mode != "chat" && checked_mode != "code" && checked_mode != "cowork")
        return std::unexpected(str_cat("workspace.suggestions.generate mode is unsupported: ", checked_mode));

    Json params = Json::object();
    insert_optional_string(params, "workspace", workspace);
    insert_optional_string(params, "sessionId", session_id);
    // A profession of the wrong type does not fail the request, and the key is always present as
    // an object.
    params["profession"] = profession.is_object() ? std::move(profession) : Json::object();
    // Moved only now, because the checks and the refusal text above still read it.
    params["lang"] = std::move(*checked_lang);
    params["count"] = count;
    params["requestId"] = std::move(*checked_request_id);
    params["force"] = force;
    params["mode"] = checked_mode;
    return build_gateway_command_frame("workspace.suggestions.generate", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
