/*
 * Turns the arguments of session commands into the JSON frames that carry them. Each builder
 * follows the same path: check what has to be checked, fill a params object, then hand it to
 * build_gateway_command_frame with the command's name and the caller's command id. The create,
 * update and compact builders stop at the first bad argument and return its text, so a refusal
 * never comes with a partly built frame. The other builders have no refusal path and pass their
 * arguments on. No state is shared, so builders can be called in any order.
 */
#include "gateway/client/session_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <algorithm>
#include <initializer_list>

namespace gateway_client {

// The summary title the Gateway gives a manually compacted session ("context compaction").
static constexpr std::string_view COMPACT_TASK_TITLE = "\u4E0A\u4E0B\u6587\u538B\u7F29";

// The comparison is exact and case-sensitive, and nothing is trimmed here, so callers pass words
// that are already trimmed. With the scope list, " project " trimmed to "project" matches, while
// "Project" does not.
static bool is_one_of(std::string_view word, std::initializer_list<std::string_view> allowed)
{
    return std::find(allowed.begin(), allowed.end(), word) != allowed.end();
}

// Checks an optional scope; answers the trimmed scope, nothing for a blank one, or the refusal.
static std::expected<std::optional<std::string_view>, std::string> checked_scope(std::string_view frame_name,
                                                                                 std::optional<std::string_view> scope)
{
    // The result is a view, not a copy, so the text behind `scope` must stay alive until the
    // caller has written it into its params.
    auto const trimmed = trimmed_non_blank(scope);
    // A missing scope is a success that holds an empty optional, not an error. Callers test the
    // outer expected for a refusal first and then pass the inner optional on, so the two layers
    // must not be merged.
    if (!trimmed)
        return std::optional<std::string_view>();
    if (!is_one_of(*trimmed, { "project", "conversation" }))
        return std::unexpected(str_cat(frame_name, " scope is unsupported: ", *trimmed));
    return trimmed;
}

// Zero counts as given: a count of 0 is written as 0, and only an empty optional leaves the key
// out. The receiver can therefore tell "no limit named" from "limit 0".
static void insert_count(Json& params, std::string_view key, std::optional<std::uint32_t> count)
{
    if (count)
        params[std::string(key)] = *count;
}

// The order of the checks decides which refusal the caller sees: with a missing mode and an
// unknown scope, only the mode is reported. Moving a check changes that answer even though the
// accepted input stays the same. `work_dir` has no check and cannot cause a refusal.
std::expected<Json, std::string> build_session_create_frame(std::optional<std::string_view> mode,
                                                            std::optional<std::string_view> session_id,
                                                            std::optional<std::string_view> visibility,
                                                            std::optional<std::string_view> source,
                                                            std::optional<std::string_view> scope,
                                                            std::optional<std::string_view> work_dir,
                                                            std::string_view command_id)
{
    auto checked_mode = normalize_required_string("session.create mode", mode);
    if (!checked_mode)
        return std::unexpected(std::move(checked_mode.error()));
    // This list is wider than the one for session.compact, which does not take "cua". A new mode
    // has to be considered in both places.
    if (!is_one_of(*checked_mode, { "chat", "code", "cowork", "cua" }))
        return std::unexpected(str_cat("session.create mode is unsupported: ", *checked_mode));
    auto checked_session_id = normalize_required_string("session.create sessionId", session_id);
    if (!checked_session_id)
        return std::unexpected(std::move(checked_session_id.error()));
    // Absent and blank both fall back to the default, so "  " becomes "visible". A word that is
    // present but unknown is refused, not defaulted: "Hidden" fails because of its capital. The
    // view points at the caller's text or at a literal, and both outlive this function.
    std::string_view const checked_visibility = trimmed_non_blank(visibility).value_or("visible");
    if (!is_one_of(checked_visibility, { "visible", "hidden" }))
        return std::unexpected(str_cat("session.create visibility is unsupported: ", checked_visibility));
    std::string_view const checked_source = trimmed_non_blank(source).value_or("desktop");
    auto const checked = checked_scope("session.create", scope);
    if (!checked)
        return std::unexpected(checked.error());

    // All checks are done by now, so nothing below this line returns a refusal.
    Json params = Json::object();
    params["mode"] = *checked_mode;
    params["sessionId"] = *checked_session_id;
    params["visibility"] = checked_visibility;
    params["source"] = checked_source;
    // The single `*` unwraps the expected only. What is passed is still an optional, which may be
    // empty when no scope was given.
    insert_optional_string(params, "scope", *checked);
    insert_optional_string(params, "workDir", work_dir);
    return build_gateway_command_frame("session.create", std::move(params), std::nullopt, command_id);
}

// `work_dir` and `workspace_route` each have three states: an empty optional leaves the key out, a
// JSON null is sent as null, and a value is sent. Folding the first two together would turn "not
// mentioned" into "cleared".
std::expected<Json, std::string> build_session_update_frame(std::optional<std::string_view> session_id,
                                                            std::optional<std::string_view> scope,
                                                            std::optional<Json> work_dir,
                                                            std::optional<Json> workspace_route,
                                                            std::string_view command_id)
{
    auto checked_session_id = normalize_required_string("session.update sessionId", session_id);
    if (!checked_session_id)
        return std::unexpected(std::move(checked_session_id.error()));
    auto const checked = checked_scope("session.update", scope);
    if (!checked)
        return std::unexpected(checked.error());
    // The optional is tested before the JSON type is looked at. Past this check the value is a
    // string or null, which is what the string access further down relies on.
    if (work_dir && !work_dir->is_null() && !work_dir->is_string())
        return std::unexpected(std::string("session.update workDir must be a string or null"));
    if (workspace_route && !workspace_route->is_null() && !workspace_route->is_object())
        return std::unexpected(std::string("session.update workspaceRoute must be an object or null"));

    Json params = Json::object();
    params["sessionId"] = *checked_session_id;
    insert_optional_string(params, "scope", *checked);
    // Traced through: no value gives no key, null gives null, "  " gives null, and " /srv/a "
    // gives "/srv/a".
    if (work_dir) {
        // A blank folder clears the session's folder, just as null does.
        auto const folder = work_dir->is_string()
            ? trimmed_non_blank(std::string_view(work_dir->get_ref<std::string const&>()))
            : std::nullopt;
        // `folder` is a view into the string held by `work_dir`, so `work_dir` must not be moved
        // from or changed before this line has copied the text into a new JSON value.
        params["workDir"] = folder ? Json(*folder) : Json(nullptr);
    }
    // A null route passes the type check above and is sent as null. Moving is fine because this is
    // the last use of the parameter.
    if (workspace_route)
        params["workspaceRoute"] = std::move(*workspace_route);
    return build_gateway_command_frame("session.update", std::move(params), std::nullopt, command_id);
}

// Unlike the create and compact builders, this one does not compare `mode` or `modes` with a list
// of known words, so an unknown mode travels on instead of being refused.
Json build_session_list_frame(std::optional<std::string_view> query, std::optional<std::uint32_t> limit,
                              std::optional<std::string_view> mode, std::optional<std::vector<std::string>> const& modes,
                              std::optional<std::string_view> scope_work_dir, std::optional<bool> include_all,
                              std::string_view command_id)
{
    Json params = Json::object();
    insert_optional_string(params, "query", query);
    insert_count(params, "limit", limit);
    insert_optional_string(params, "mode", mode);
    // Blank entries are dropped first and the key is written only if something remains. { "chat",
    // "  " } sends ["chat"], while { "  " } or an absent list sends no key, not an empty array.
    Json kept_modes = trimmed_non_blank_strings(modes);
    if (!kept_modes.empty())
        params["modes"] = std::move(kept_modes);
    insert_optional_string(params, "scopeWorkDir", scope_work_dir);
    // The test is for presence, not for truth: an explicit false is sent as false, and only an
    // absent flag leaves the key out.
    if (include_all)
        params["includeAll"] = *include_all;
    return build_gateway_command_frame("session.list", std::move(params), std::nullopt, command_id);
}

Json build_session_reset_frame(std::string_view session_id, std::string_view command_id)
{
    // The inner braces form one key and value pair, so the result is an object. With a single pair
    // of braces the same two items would become a two-element array.
    return build_gateway_command_frame("session.reset", Json { { "sessionId", session_id } }, std::nullopt, command_id);
}

Json build_session_delete_frame(std::string_view session_id, std::string_view command_id)
{
    return build_gateway_command_frame("session.delete", Json { { "sessionId", session_id } }, std::nullopt, command_id);
}

// The index is not compared with anything here, because the builder does not know how many
// messages the session has. Index 0 is sent like any other.
Json build_session_revert_frame(std::string_view session_id, std::uint32_t message_index, std::string_view command_id)
{
    Json params = Json::object();
    params["sessionId"] = session_id;
    params["messageIndex"] = message_index;
    return build_gateway_command_frame("session.revert", std::move(params), std::nullopt, command_id);
}

// The session id is checked before the mode although the mode is the first parameter. With both
// missing, the refusal is about sessionId; the create builder reports the mode first.
std::expected<Json, std::string> build_session_compact_frame(std::optional<std::string_view> mode,
                                                             std::optional<std::string_view> session_id,
                                                             std::string_view command_id)
{
    auto checked_session_id = normalize_required_string("session.compact sessionId", session_id);
    if (!checked_session_id)
        return std::unexpected(std::move(checked_session_id.error()));
    auto checked_mode = normalize_required_string("session.compact mode", mode);
    if (!checked_mode)
        return std::unexpected(std::move(checked_mode.error()));
    if (!is_one_of(*checked_mode, { "chat", "code", "cowork" }))
        return std::unexpected(str_cat("session.compact mode is unsupported: ", *checked_mode));

    Json params = Json::object();
    params["mode"] = *checked_mode;
    params["sessionId"] = *checked_session_id;
    // Trigger and title are fixed here, so a caller cannot send any other kind of compaction
    // through this builder.
    params["trigger"] = "manual";
    params["metadata"] = Json { { "taskTitleSnapshot", COMPACT_TASK_TITLE } };
    return build_gateway_command_frame("session.compact", std::move(params), std::nullopt, command_id);
}

Json build_session_restore_frame(std::string_view mode, std::string_view session_id, std::vector<Json> messages,
                                 std::optional<std::string_view> work_dir, std::optional<std::string_view> scope,
                                 std::string_view command_id)
{
    Json params = Json::object();
    params["mode"] = mode;
    params["sessionId"] = session_id;
    // The list is moved into a JSON array, and an empty list is sent as [], so the key is always
    // present. The parentheses matter: with braces the array could end up wrapped inside another
    // array.
    params["messages"] = Json(std::move(messages));
    insert_optional_string(params, "workDir", work_dir);
    insert_optional_string(params, "scope", scope);
    return build_gateway_command_frame("session.restore", std::move(params), std::nullopt, command_id);
}

// The cursor is optional here, so a first page can be asked for without one. Both limits are left
// out when absent, and no range is checked.
Json build_session_display_page_frame(std::string_view session_id, std::optional<std::string_view> cursor,
                                      std::optional<std::uint32_t> limit, std::optional<std::uint32_t> max_bytes,
                                      std::string_view command_id)
{
    Json params = Json::object();
    params["sessionId"] = session_id;
    insert_optional_string(params, "cursor", cursor);
    insert_count(params, "limit", limit);
    insert_count(params, "maxBytes", max_bytes);
    return build_gateway_command_frame("session.display_page", std::move(params), std::nullopt, command_id);
}

// `query` is written even when it is empty, whereas the cursor and the two limits are optional.
Json build_session_display_search_frame(std::string_view session_id, std::string_view query,
                                        std::optional<std::string_view> cursor, std::optional<std::uint32_t> limit,
                                        std::optional<std::uint32_t> max_scan_bytes, std::string_view command_id)
{
    Json params = Json::object();
    params["sessionId"] = session_id;
    params["query"] = query;
    insert_optional_string(params, "cursor", cursor);
    insert_count(params, "limit", limit);
    insert_count(params, "maxScanBytes", max_scan_bytes);
    return build_gateway_command_frame("session.display_search", std::move(params), std::nullopt, command_id);
}

// The cursor is required here and written as it stands, even when empty, in contrast to the page
// and search frames.
Json build_session_display_content_frame(std::string_view session_id, std::string_view cursor,
                                         std::optional<std::uint32_t> max_bytes, std::string_view command_id)
{
    Json params = Json::object();
    params["sessionId"] = session_id;
    params["cursor"] = cursor;
    insert_count(params, "maxBytes", max_bytes);
    return build_gateway_command_frame("session.display_content", std::move(params), std::nullopt, command_id);
}

// Built like the content frame, but the position goes under "locator" instead of "cursor", so the
// two keys are not interchangeable.
Json build_session_display_context_frame(std::string_view session_id, std::string_view locator,
                                         std::optional<std::uint32_t> max_bytes, std::string_view command_id)
{
    Json params = Json::object();
    params["sessionId"] = session_id;
    params["locator"] = locator;
    insert_count(params, "maxBytes", max_bytes);
    return build_gateway_command_frame("session.display_context", std::move(params), std::nullopt, command_id);
}

Json build_session_turn_states_frame(std::string_view session_id, std::vector<std::string> const& turn_ids,
                                     std::string_view command_id)
{
    Json params = Json::object();
    params["sessionId"] = session_id;
    // Order and duplicates are kept, and an empty list is sent as [] rather than left out.
    params["turnIds"] = turn_ids;
    return build_gateway_command_frame("session.turn_states", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
