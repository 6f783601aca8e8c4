/*
 * Picks the three fields of a session update out of a loose JSON object and passes them to
 * build_session_update_frame, which makes the remaining checks.
 */
#include "gateway/client/session_update_from_updates.h"

#include "gateway/client/session_frames.h"

namespace gateway_commands {

// Returns a copy. A null member comes back as a JSON null inside a filled optional, so it stays
// distinct from a missing one; if `updates` is not an object, every member counts as missing.
static std::optional<Json> member(Json const& updates, std::string_view key)
{
    if (!updates.is_object())
        return std::nullopt;
    auto const found = updates.find(key);
    if (found == updates.end())
        return std::nullopt;
    return *found;
}

std::expected<Json, std::string> build_session_update_frame_from_updates(std::optional<std::string_view> session_id,
                                                                         Json const& updates,
                                                                         std::string_view command_id)
{
    std::optional<std::string_view> scope;
    if (auto const found = member(updates, "scope"); found && !found->is_null()) {
        if (!found->is_string())
            return std::unexpected(std::string("session.update scope must be a string"));
        // The view is taken from `updates` itself because `found` holds a copy that ends with this
        // if statement; a view into it would dangle when the builder runs.
        scope = updates.find("scope")->get_ref<std::string const&>();
    }
    return gateway_client::build_session_update_frame(session_id, scope, member(updates, "workDir"),
                                                      member(updates, "workspaceRoute"), command_id);
}

} // namespace gateway_commands
