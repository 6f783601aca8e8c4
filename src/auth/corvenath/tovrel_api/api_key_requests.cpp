/*
 * Sends two POST requests that ask the usage service to ensure an API key. Each trims its inputs
 * and refuses blank required ones before an endpoint is built, then fills a call record and hands
 * it to run_checked_tovrel_call, whose error text goes back unchanged. The personal request names
 * its user in the query and a header and sets no body; the company request puts everything in a
 * JSON body. Both switch retry off.
 */
#include "auth/corvenath/tovrel_api/api_key_requests.h"

#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/tovrel_skill_package.h"
#include "auth/corvenath/tovrel_api/tovrel_call.h"

#include <algorithm>

namespace auth_corvenath {

// Fixed for the personal request; the company request lets its caller choose a shorter time.
static constexpr std::chrono::milliseconds PERSONAL_KEY_BUDGET{12'000};

std::expected<Json, std::string> corvenath_tovrel_personal_api_key_ensure(std::optional<std::string> base,
                                                                        std::string const& token,
                                                                        std::string const& user_id,
                                                                        std::optional<std::string> execution_id)
{
    // Not const, because the trimmed token is moved into the call record below.
    auto bearer = trimmed(token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    auto const user = trimmed(user_id);
    if (user.empty())
        return std::unexpected(std::string("Tovrel user id is empty"));
    auto endpoint = corvenath_endpoint(view_of(base), "/api/tovrel/membership/api-key/ensure");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    // Encoded so that a character such as "&" in the id stays part of the value and cannot begin
    // another parameter. The header further down carries the same id unencoded.
    endpoint->set_query("user_id=" + form_urlencoded(user));

    CorvenathCall call{
        .endpoint = std::move(*endpoint),
        .method = "POST",
        .bearer_token = std::move(bearer),
        .extra_headers = {{"X-Corvenath-User-Id", user}},
        .log_event = "auth.tovrel.personal_api_key_ensure",
        .log_message = "Tovrel personal api key ensure",
        .client_failure = "build Tovrel personal API key client failed",
        .action = "tovrel_personal_api_key",
        .retry = false,
        .budget = PERSONAL_KEY_BUDGET,
        .execution_id = std::move(execution_id),
        .transport_label = "Tovrel personal API key request",
        .transport_failure = TransportFailureText::TovrelFailureCode,
        .reading_label = "Tovrel personal API key",
    };
    // The record must be a named variable: running the call takes its headers and body out of it.
    auto payload = run_checked_tovrel_call(call, "Tovrel personal API key request");
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    return Json(*payload);
}

std::expected<Json, std::string> corvenath_tovrel_company_api_key_ensure(CompanyApiKeyRequest request)
{
    auto bearer = trimmed(request.token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    auto const company = trimmed(request.company_id);
    if (company.empty())
        return std::unexpected(std::string("Tovrel company id is empty"));
    // The company and the enterprise user are both required; the names, enterprise code and period
    // key may be missing.
    auto const enterprise_user = trimmed(request.enterprise_user_id);
    if (enterprise_user.empty())
        return std::unexpected(std::string("Tovrel enterprise user id is empty"));
    auto endpoint = corvenath_endpoint(view_of(request.base), "/api/tovrel/enterprise/users/api-key/ensure");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    // Callers can shorten the wait but not extend it: no value gives 12000, 500 becomes 1000 and
    // 60000 becomes 12000. Clamping comes before the signed cast, so a huge number cannot turn
    // negative.
    auto const budget = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::clamp<std::uint64_t>(request.timeout_ms.value_or(12'000), 1'000, 12'000)));

    // NB: The service reads the six members in this order, each a string: absent ones go as "".
    OrderedJson body = OrderedJson::object();
    // OrderedJson writes members in the order they are inserted, so moving one of these lines
    // changes the text that is sent.
    body["company_id"] = company;
    // A missing name and one of only spaces both go out as "", so the service cannot tell them
    // apart.
    body["company_name"] = trimmed(request.company_name.value_or(""));
    body["enterprise_code"] = trimmed(request.enterprise_code.value_or(""));
    body["enterprise_user_id"] = enterprise_user;
    body["enterprise_user_name"] = trimmed(request.enterprise_user_name.value_or(""));
    body["period_key"] = trimmed(request.period_key.value_or(""));

    // The dumped body is a string, so the shared call adds the record's default content type,
    // application/json. Invalid UTF-8 in a name is replaced and does not throw. With the chosen
    // failure kind, an error before the connection stood ends in " preconnect_failure", which lets
    // the caller tell it from a later one.
    CorvenathCall call{
        .endpoint = std::move(*endpoint),
        .method = "POST",
        .bearer_token = std::move(bearer),
        .body = body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace),
        .log_event = "auth.tovrel.company_api_key_ensure",
        .log_message = "Tovrel enterprise user api key ensure",
        .client_failure = "build Tovrel enterprise user API key client failed",
        .action = "tovrel_company_api_key",
        .retry = false,
        // A redirect is answered as it is: the body is not sent on to wherever it points.
        .follow_redirects = false,
        .budget = budget,
        .execution_id = std::move(request.execution_id),
        .transport_label = "Tovrel enterprise user API key request",
        .transport_failure = TransportFailureText::TovrelFailureCodePreconnect,
        .reading_label = "Tovrel enterprise user API key",
    };
    auto payload = run_checked_tovrel_call(call, "Tovrel enterprise user API key request");
    // The error text is passed on as it came, with nothing added here.
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    return Json(*payload);
}

} // namespace auth_corvenath
