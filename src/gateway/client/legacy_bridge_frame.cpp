/*
 * Builds the frame that reports a disabled legacy bridge method, requiring three texts and
 * stopping at the first blank one.
 */
#include "gateway/client/legacy_bridge_frame.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"

namespace gateway_client {

std::expected<Json, std::string> build_legacy_bridge_disabled_frame(std::string_view domain,
                                                                    std::string_view legacy_method,
                                                                    std::string_view reason,
                                                                    std::string_view command_id)
{
    // The parameter is a plain view, so only a blank text can fail here. With all three blank, the
    // answer names domain, since the checks run in parameter order.
    auto checked_domain = normalize_required_string("legacy.bridge.disabled domain", domain);
    if (!checked_domain)
        return std::unexpected(std::move(checked_domain.error()));
    auto checked_method = normalize_required_string("legacy.bridge.disabled legacyMethod", legacy_method);
    if (!checked_method)
        return std::unexpected(std::move(checked_method.error()));
    auto checked_reason = normalize_required_string("legacy.bridge.disabled reason", reason);
    if (!checked_reason)
        return std::unexpected(std::move(checked_reason.error()));

    // Parameters are filled only after all checks pass, from the trimmed copies rather than the
    // received texts.
    Json params = Json::object();
    params["domain"] = std::move(*checked_domain);
    params["legacyMethod"] = std::move(*checked_method);
    params["reason"] = std::move(*checked_reason);
    // The empty optional stands in the trace identifier's place, so none is supplied.
    return build_gateway_command_frame("legacy.bridge.disabled", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
