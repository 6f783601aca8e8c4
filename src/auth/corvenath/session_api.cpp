#include "auth/corvenath/session_api.h"

#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/network_log.h"
#include "auth/corvenath/session_call.h"
#include "auth/corvenath/tovrel_allow_lists.h"

namespace auth_corvenath {

namespace {

constexpr std::string_view EMPTY_TOKEN = "Corvenath auth token is empty";

// The token commands answer the trimmed token; a success reply without one is the missing-token text.
AccountAnswer token_from(CorvenathCall const& call, CorvenathReply const& reply, std::string_view error_label,
                         std::string_view missing_token)
{
    if (!reply.succeeded())
        return std::unexpected(corvenath_reply_error(call, reply, error_label));
    auto token = access_token_of(access_token_source(reply.payload));
    if (token.empty())
        return std::unexpected(std::string(missing_token) + " @ " + redacted_url_for_log(call.endpoint));
    return OrderedJson(std::move(token));
}

} // namespace

AccountAnswer corvenath_local_login(std::optional<std::string> base, std::string username, std::string password,
                                    std::optional<std::string> execution_id)
{
    auto user = trimmed(username);
    if (user.empty())
        return std::unexpected("Corvenath local login username is empty");
    if (password.empty())
        return std::unexpected("Corvenath local login password is empty");
    auto endpoint = corvenath_endpoint(view_of(base), "/api/corvenath/auth/local/login");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    Json body{{"login_context", "enterprise_member"}, {"password", std::move(password)}, {"username", std::move(user)}};
    CorvenathCall call{
        .endpoint = *endpoint,
        .method = "POST",
        .body = sorted_json_text(body),
        .log_event = "auth.corvenath.local_login",
        .log_message = "Corvenath local login",
        .client_failure = "build Corvenath local login client failed",
        .action = "local_login",
        .execution_id = std::move(execution_id),
        .transport_label = "Corvenath local login request",
        .reading_label = "Corvenath local login",
    };
    auto reply = run_corvenath_call(call);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    return token_from(call, *reply, "local login request", "Corvenath local login response did not include access_token");
}

AccountAnswer exchange_corvenath_desktop_code(std::optional<std::string> base, std::string code, std::string state,
                                              std::string device_id, std::optional<std::string> execution_id)
{
    auto trimmed_code = trimmed(code);
    auto trimmed_state = trimmed(state);
    auto trimmed_device = trimmed(device_id);
    if (trimmed_code.empty())
        return std::unexpected("Corvenath desktop login code is empty");
    if (trimmed_state.empty() || trimmed_device.empty())
        return std::unexpected("Corvenath desktop authorization context is incomplete");
    auto endpoint = corvenath_endpoint(view_of(base), "/api/corvenath/auth/desktop/exchange");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    Json body{{"code", std::move(trimmed_code)}, {"device_id", std::move(trimmed_device)}, {"state", std::move(trimmed_state)}};
    CorvenathCall call{
        .endpoint = *endpoint,
        .method = "POST",
        .body = sorted_json_text(body),
        .log_event = "auth.corvenath.desktop_exchange",
        .log_message = "exchange Corvenath desktop code",
        .client_failure = "build Corvenath exchange client failed",
        .action = "desktop_exchange",
        .execution_id = std::move(execution_id),
        .transport_label = "Corvenath desktop exchange request",
        .reading_label = "Corvenath desktop exchange",
    };
    auto reply = run_corvenath_call(call);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    return token_from(call, *reply, "desktop exchange", "Corvenath desktop exchange response did not include access_token");
}

AccountAnswer corvenath_company_session_mutation(std::optional<std::string> base, std::string token, std::string path,
                                                 Json body, std::optional<std::string> execution_id)
{
    auto bearer = trimmed(token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN));
    auto service_path = trimmed(path);
    if (!is_allowed_corvenath_company_session_path(service_path))
        return std::unexpected("unsupported Corvenath company session path: " + service_path);
    auto endpoint = corvenath_endpoint(view_of(base), service_path);
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    CorvenathCall call{
        .endpoint = *endpoint,
        .method = "POST",
        .bearer_token = std::move(bearer),
        .body = sorted_json_text(body),
        .log_event = "auth.corvenath.company_session",
        .log_message = "Corvenath company session",
        .client_failure = "build Corvenath company session client failed",
        .action = "company_session",
        .execution_id = std::move(execution_id),
        .transport_label = "Corvenath company session request",
        .reading_label = "Corvenath company session",
    };
    auto reply = run_corvenath_call(call);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (!reply->succeeded())
        return std::unexpected(corvenath_reply_error(call, *reply, "company session request"));
    auto const& source = access_token_source(reply->payload);
    if (access_token_of(source).empty())
        return std::unexpected("Corvenath company session response did not include access_token @ " +
                               redacted_url_for_log(call.endpoint));
    return source; // the new token travels with the rest of the session data
}

AccountAnswer corvenath_logout(std::optional<std::string> base, std::string token,
                               std::optional<std::string> google_access_token, std::optional<std::string> execution_id)
{
    auto bearer = trimmed(token);
    if (bearer.empty())
        return OrderedJson::object(); // nothing to end at the service
    auto endpoint = corvenath_endpoint(view_of(base), "/api/corvenath/auth/logout");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    if (google_access_token) {
        if (auto google = trimmed(*google_access_token); !google.empty())
            endpoint->set_query("gtoken=" + net::form_encode(google));
    }
    CorvenathCall call{
        .endpoint = *endpoint,
        .bearer_token = std::move(bearer),
        .log_event = "auth.corvenath.logout",
        .log_message = "Corvenath logout",
        .client_failure = "build Corvenath logout client failed",
        .action = "logout",
        .execution_id = std::move(execution_id),
        .transport_label = "Corvenath logout request",
        .reading_label = "Corvenath logout",
    };
    auto reply = run_corvenath_call(call);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (reply->status == 401)
        return OrderedJson::object(); // the session is already gone
    if (!reply->succeeded())
        return std::unexpected(corvenath_reply_error(call, *reply, "logout request"));
    return std::move(reply->payload);
}

AccountAnswer corvenath_update_user_profile(std::optional<std::string> base, std::string token, Json patch,
                                            std::optional<std::string> execution_id)
{
    auto bearer = trimmed(token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN));
    if (!patch.is_object())
        return std::unexpected("Corvenath profile patch must be an object");
    auto endpoint = corvenath_endpoint(view_of(base), "/api/corvenath/auth/me");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    CorvenathCall call{
        .endpoint = *endpoint,
        .method = "PUT",
        .bearer_token = std::move(bearer),
        .body = sorted_json_text(patch),
        .log_event = "auth.corvenath.update_user_profile",
        .log_message = "Corvenath update user profile",
        .client_failure = "build Corvenath update profile client failed",
        .action = "update_profile",
        .execution_id = std::move(execution_id),
        .transport_label = "Corvenath update profile request",
        .reading_label = "Corvenath update profile",
    };
    auto reply = run_corvenath_call(call);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (!reply->succeeded())
        return std::unexpected(corvenath_reply_error(call, *reply, "update profile request"));
    return std::move(reply->payload);
}

AccountAnswer corvenath_department_chains(std::optional<std::string> base, std::string token,
                                          std::optional<std::string> execution_id)
{
    auto bearer = trimmed(token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN));
    auto endpoint = corvenath_endpoint(view_of(base), "/api/corvenath/auth/me/department-chains");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    CorvenathCall call{
        .endpoint = *endpoint,
        .bearer_token = std::move(bearer),
        .log_event = "auth.corvenath.department_chains",
        .log_message = "Corvenath department chains",
        .client_failure = "build Corvenath department chains client failed",
        .action = "department_chains",
        .retry = true,
        .execution_id = std::move(execution_id),
        .transport_label = "Corvenath department chains request",
        .reading_label = "Corvenath department chains",
    };
    auto reply = run_corvenath_call(call);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (!reply->succeeded())
        return std::unexpected(corvenath_reply_error(call, *reply, "department chains request"));
    if (reply->not_json)
        return std::unexpected(not_json_error(*reply, "department chains request"));
    return std::move(reply->payload);
}

} // namespace auth_corvenath
