/*
 * Forwards JSON requests to the usage service through two entry points, one for templates and one
 * for connectors. Each trims the token, checks path and method against the given rules and picks a
 * time budget; both then meet in send_proxied_json, which builds the URL, sends the call and
 * unwraps the payload. The checks live only in the entry points, so send_proxied_json must not be
 * called without them. A ProxyTexts constant supplies the log and error wording that tells the two
 * apart.
 */
#include "auth/corvenath/tovrel_api/json_proxies.h"

#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/tovrel_allow_lists.h"
#include "auth/corvenath/tovrel_api/tovrel_call.h"

namespace auth_corvenath {

namespace {

// Connector reads get 12 seconds and everything else 300, since writes can carry whole packages,
// as the upload step of a publication does.
inline constexpr std::chrono::milliseconds CONNECTOR_READ_BUDGET{12'000};
inline constexpr std::chrono::milliseconds CONNECTOR_WRITE_BUDGET{300'000};

// The views own nothing; they point at string literals, which last as long as the program, so a
// call may hold them freely.
struct ProxyTexts {
    std::string_view log_event;
    std::string_view log_message;
    std::string_view client_failure;
    std::string_view action;
    std::string_view request_label;
    std::string_view reading_label;
};

constexpr ProxyTexts TEMPLATE_PROXY_TEXTS{
    .log_event = "auth.tovrel.template_json",
    .log_message = "Tovrel template json method=",
    .client_failure = "build Tovrel template client failed",
    .action = "tovrel_template_json",
    .request_label = "Tovrel template request",
    .reading_label = "Tovrel template",
};

constexpr ProxyTexts CONNECTOR_PROXY_TEXTS{
    .log_event = "auth.tovrel.connector_json",
    .log_message = "Tovrel connector json method=",
    .client_failure = "build Tovrel connector client failed",
    .action = "tovrel_connector_json",
    .request_label = "Tovrel connector request",
    .reading_label = "Tovrel connector",
};

// The checked request, from the URL on: the same for both proxies.
std::expected<Json, std::string> send_proxied_json(TovrelJsonRequest& request, std::string bearer, std::string method,
                                                   std::chrono::milliseconds budget, ProxyTexts const& texts)
{
    // Trims the path again because the entry points checked the trimmed form; the URL must be
    // built from the same text they approved.
    auto endpoint = corvenath_endpoint_from_path(view_of(request.base), trimmed(request.path));
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    // The method is copied, not moved, because the log message and the body test below still read
    // it.
    CorvenathCall call{
        .endpoint = std::move(*endpoint),
        .method = method,
        .bearer_token = std::move(bearer),
        .log_event = texts.log_event,
        .log_message = std::string(texts.log_message) + method,
        .client_failure = texts.client_failure,
        .action = texts.action,
        .retry = true, // the transport repeats only GET and HEAD
        .budget = budget,
        .execution_id = std::move(request.execution_id),
        .transport_label = texts.request_label,
        .transport_failure = TransportFailureText::TovrelFailureCode,
        .reading_label = texts.reading_label,
    };
    // A body is dropped when it is absent, JSON null or sent with GET. An empty object is not null
    // and goes out as "{}". The comparison relies on the entry points having upper-cased the
    // method.
    if (request.body && !request.body->is_null() && method != "GET")
        call.body = sorted_json_text(*request.body);
    apply_corvenath_tovrel_template_headers(call.extra_headers, request.headers);
    auto payload = run_checked_tovrel_call(call, texts.request_label);
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    return tovrel_payload(*payload);
}

} // namespace

std::expected<Json, std::string> corvenath_tovrel_template_json(TovrelJsonRequest request, TovrelRequestRules const& rules)
{
    auto bearer = trimmed(request.token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    auto const path = trimmed(request.path);
    // Template rules judge the path alone, so an unsupported path is reported before the method is
    // looked at.
    if (!rules.template_path_allowed(path))
        return std::unexpected("unsupported Tovrel template path: " + tovrel_path_for_error(path));
    auto method = tovrel_upper_method(request.method);
    if (!is_tovrel_http_method(method))
        return std::unexpected(std::string("invalid Tovrel template request method: invalid HTTP method"));
    // The caller's timeout is only an input here: the rules turn it, or its absence, into the
    // budget that applies.
    auto const budget = rules.template_timeout(request.timeout_ms);
    return send_proxied_json(request, std::move(bearer), std::move(method), budget, TEMPLATE_PROXY_TEXTS);
}

std::expected<Json, std::string> corvenath_tovrel_connector_json(TovrelJsonRequest request, TovrelRequestRules const& rules)
{
    auto bearer = trimmed(request.token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    auto const path = trimmed(request.path);
    auto method = tovrel_upper_method(request.method);
    // Connector rules judge path and method as a pair, so the method is upper-cased first: "get"
    // and "GET" get the same verdict. The error names both, with the path in the form
    // tovrel_path_for_error gives it.
    if (!rules.connector_json_allowed(path, method))
        return std::unexpected("unsupported Tovrel connector path or method: " + method + " " + tovrel_path_for_error(path));
    if (!is_tovrel_http_method(method))
        return std::unexpected(std::string("invalid Tovrel connector request method: invalid HTTP method"));
    // The method alone decides the budget; the request's timeout_ms is not consulted for
    // connectors.
    auto const budget = method == "GET" || method == "HEAD" ? CONNECTOR_READ_BUDGET : CONNECTOR_WRITE_BUDGET;
    return send_proxied_json(request, std::move(bearer), std::move(method), budget, CONNECTOR_PROXY_TEXTS);
}

} // namespace auth_corvenath
