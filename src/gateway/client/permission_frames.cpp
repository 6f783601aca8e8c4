/*
 * Builds the answer to a permission prompt and the frame that sets the permission mode. An answer
 * is looked up in a fixed table that splits one word into a decision and a scope; a mode is
 * compared with its two accepted words. Neither input is trimmed, and a word that does not match
 * gives an error instead of a frame.
 */
#include "gateway/client/permission_frames.h"

#include "gateway/client/command_frame.h"
#include "support/str_cat.h"

#include <array>

namespace gateway_client {

namespace {

struct PermissionAnswer {
    std::string_view given {};
    std::string_view decision {};
    std::string_view scope {};
};

// Maps the given word to the decision and scope sent. For example, "always" becomes decision
// "allow" with scope "always", and "allow_session" becomes "allow" with "session". A new answer
// needs a row here and a matching array size.
constexpr std::array<PermissionAnswer, 4> PERMISSION_ANSWERS = { {
    { "deny", "deny", "once" },
    { "allow", "allow", "once" },
    { "always", "allow", "always" },
    { "allow_session", "allow", "session" },
} };

} // namespace

std::expected<Json, std::string> build_permission_respond_frame(std::string_view request_id, std::string_view decision,
                                                                std::optional<std::string> trace_id,
                                                                std::string_view command_id)
{
    // NB: Matched without trimming: the interface sends these words verbatim, so anything else is a fault upstream.
    for (PermissionAnswer const& answer : PERMISSION_ANSWERS) {
        // A match returns from inside the loop, so the trace identifier is moved at most once.
        if (answer.given != decision)
            continue;
        Json params = Json::object();
        params["requestId"] = request_id;
        params["decision"] = answer.decision;
        params["scope"] = answer.scope;
        return build_gateway_command_frame("permission.respond", std::move(params), std::move(trace_id), command_id);
    }
    return std::unexpected(str_cat("Invalid permission decision: ", decision));
}

std::expected<Json, std::string> build_permission_mode_set_frame(std::string_view mode, std::string_view command_id)
{
    // Case and spaces count: "Default" or "default " is refused.
    if (mode != "default" && mode != "full_access")
        return std::unexpected(std::string("permission mode must be default or full_access"));
    return build_gateway_command_frame("permission.mode.set", Json { { "mode", mode } }, std::nullopt, command_id);
}

} // namespace gateway_client
