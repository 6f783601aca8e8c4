#include "auth/corvenath/current_user.h"

#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/session_call.h"

namespace auth_corvenath {

AccountAnswer corvenath_current_user_request(std::optional<std::string> base, std::string token,
                                             std::optional<std::string> execution_id, std::string_view path,
                                             std::string_view label)
{
    auto bearer = trimmed(token);
    if (bearer.empty())
        return std::unexpected("Corvenath auth token is empty");
    auto endpoint = corvenath_endpoint(view_of(base), path);
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    auto const label_text = std::string(label);
    auto const transport_label = "Corvenath " + label_text + " request";
    CorvenathCall call{
        .endpoint = *endpoint,
        .bearer_token = std::move(bearer),
        .log_event = "auth.corvenath.current_user",
        .log_message = "Corvenath " + label_text,
        .client_failure = "build Corvenath current user client failed",
        .action = label,
        .retry = true,
        .execution_id = std::move(execution_id),
        .transport_label = transport_label,
        .reading_label = "Corvenath current user",
    };
    auto reply = run_corvenath_call(call);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    auto const error_label = label_text + " request";
    if (!reply->succeeded())
        return std::unexpected(corvenath_reply_error(call, *reply, error_label));
    if (reply->not_json)
        return std::unexpected(not_json_error(*reply, error_label));
    return std::move(reply->payload);
}

AccountAnswer corvenath_current_user(std::optional<std::string> base, std::string token,
                                     std::optional<std::string> execution_id)
{
    return corvenath_current_user_request(std::move(base), std::move(token), std::move(execution_id),
                                          "/api/corvenath/auth/me", "current user");
}

AccountAnswer corvenath_current_user_access(std::optional<std::string> base, std::string token,
                                            std::optional<std::string> execution_id)
{
    return corvenath_current_user_request(std::move(base), std::move(token), std::move(execution_id),
                                          "/api/corvenath/auth/me/access", "current user access");
}

} // namespace auth_corvenath
