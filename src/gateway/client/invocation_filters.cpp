/*
 * Filters lists of JSON elements by one test, a non-blank string under a given key. One filter
 * moves the survivors into frame parameters, the other returns copies.
 */
#include "gateway/client/invocation_filters.h"

#include "gateway/client/frame_params.h"

#include <string_view>

namespace gateway_client {

static bool has_non_blank_string_member(Json const& element, std::string_view key)
{
    // A non-object element, a missing or non-string member and a blank text all end as false.
    return trimmed_non_blank(string_member(element, key)).has_value();
}

void insert_tool_invocations(Json& params, std::optional<std::vector<Json>> tool_invocations)
{
    if (!tool_invocations)
        return;
    Json kept = Json::array();
    for (Json& invocation : *tool_invocations) {
        if (has_non_blank_string_member(invocation, "name"))
            kept.push_back(std::move(invocation));
    }
    // Returning here leaves any toolInvocations already in params untouched.
    if (kept.empty())
        return;
    params["toolInvocations"] = std::move(kept);
}

std::vector<Json> filter_reverted_changes(std::optional<std::vector<Json>> const& reverted_changes)
{
    std::vector<Json> kept;
    if (!reverted_changes)
        return kept;
    for (Json const& change : *reverted_changes) {
        // The list is const, so kept elements are copied and the caller's list stays intact.
        if (has_non_blank_string_member(change, "filePath"))
            kept.push_back(change);
    }
    return kept;
}

} // namespace gateway_client
