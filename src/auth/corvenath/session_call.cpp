/*
 * Takes a filled-in call record through logging, client, request, send, read and parse, and turns
 * a failure on the way into the text the record selects. A reply in hand is a success here
 * whatever its status, even when its text is not JSON. The caller judges the status next and can
 * pass the same record to corvenath_reply_error, which still finds the endpoint and bearer token
 * in it. Token lookup takes two steps: choose the source object, then read the string from it.
 */
#include "auth/corvenath/session_call.h"

#include "auth/corvenath/error_mapping.h"
#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/network_log.h"
#include "support/strict_json.h"
#include "support/unicode_trim.h"

namespace auth_corvenath {

std::string trimmed(std::string_view text) { return std::string(string_utils::trim_white_space(text)); }

// Invalid UTF-8 in a string is replaced instead of making the writer throw.
std::string sorted_json_text(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A record is good for one run: the extra headers and body are moved into the request, so a second
// run would not send them again.
std::expected<CorvenathReply, std::string> run_corvenath_call(CorvenathCall& call)
{
    log_corvenath_endpoint(call.log_event, call.log_message, call.endpoint);
    auto client = corvenath_http_client_with_redirects(call.budget, call.follow_redirects);
    if (!client)
        return std::unexpected(std::string(call.client_failure) + ": " + client.error());

    net::HttpRequest request;
    request.method = call.method;
    request.url = call.endpoint.to_string();
    if (call.accept_json)
        request.headers.emplace_back("Accept", "application/json");
    if (call.bearer_token)
        request.headers.emplace_back("Authorization", "Bearer " + *call.bearer_token);
    if (std::holds_alternative<std::string>(call.body))
        request.headers.emplace_back("Content-Type", std::string(call.body_content_type));
    for (auto& header : call.extra_headers)
        request.headers.push_back(std::move(header));
    request.body = std::move(call.body);
    request.max_body_bytes = call.reply_limit;

    // Only a view into the record, which the caller keeps alive for the whole blocking send.
    std::optional<std::string_view> execution_id;
    if (call.execution_id)
        execution_id = *call.execution_id;
    auto sent = send_corvenath_request_with_execution_id(*client, std::move(request), call.budget, call.endpoint,
                                                         call.action, execution_id, call.retry,
                                                         {.abandon = call.abandon, .abandon_ends_body = true});
    // Tested before the failure mappings, so giving up yields the fixed text whichever mapping the
    // record names.
    if (!sent && sent.error().kind == net::HttpErrorKind::Abandoned)
        return std::unexpected(std::string(ABANDONED_CALL_TEXT));
    if (!sent) {
        if (call.transport_failure == TransportFailureText::TovrelFailureCodePreconnect) {
            // Read before the error is moved into the mapping on the next line.
            bool const preconnect = sent.error().is_connect();
            auto text = map_tovrel_send_error(std::move(sent.error()), call.endpoint, call.transport_label);
            return std::unexpected(preconnect ? text + " preconnect_failure" : text);
        }
        if (call.transport_failure == TransportFailureText::FailureCode)
            return std::unexpected(map_feedback_send_error(std::move(sent.error()), call.endpoint, call.transport_label));
        if (call.transport_failure == TransportFailureText::TovrelFailureCode)
            return std::unexpected(map_tovrel_send_error(std::move(sent.error()), call.endpoint, call.transport_label));
        return std::unexpected(std::string(call.transport_label) + " failed: " + sent.error().text() + " @ " +
                               redacted_url_for_log(call.endpoint));
    }
    // Copied out first, because reading the text consumes the reply.
    auto const status = sent->status();
    auto text = read_corvenath_response_text(std::move(*sent), call.reading_label);
    // The signal can also fire during the body read; the read's own error text then gives way to
    // the fixed one.
    if (!text && call.abandon && call.abandon->abandoned())
        return std::unexpected(std::string(ABANDONED_CALL_TEXT));
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto parsed = strict_json::parse_outside_ordered(*text);
    // Tells apart the cases that leave a null payload: an empty body or a literal null gives
    // false, an HTML page gives true.
    bool const not_json = !parsed && !string_utils::trim_white_space(*text).empty();
    OrderedJson payload = parsed ? std::move(*parsed) : OrderedJson(nullptr);
    return CorvenathReply{.status = status, .payload = std::move(payload), .not_json = not_json};
}

std::string corvenath_reply_error(CorvenathCall const& call, CorvenathReply const& reply, std::string_view error_label)
{
    std::optional<std::string_view> token;
    if (call.bearer_token)
        token = *call.bearer_token;
    return corvenath_error_from_payload(call.endpoint, reply.status, Json(reply.payload), error_label, token);
}

std::string not_json_error(CorvenathReply const& reply, std::string_view error_label)
{
    return "Corvenath " + std::string(error_label) + " failed: response is not valid JSON (HTTP " +
           std::to_string(reply.status) + ")";
}

// The result refers into the payload, so the payload must outlive it. A "data" member wins even
// when null: {"data":null,"access_token":"x"} leads to no token.
OrderedJson const& access_token_source(OrderedJson const& payload)
{
    if (payload.is_object()) {
        if (auto data = payload.find("data"); data != payload.end())
            return *data;
    }
    return payload;
}

std::string access_token_of(OrderedJson const& source)
{
    if (!source.is_object())
        return {};
    // A member that is not a string is passed over, but a blank "access_token" string ends the
    // search with an empty result.
    for (char const* key : {"access_token", "accessToken"}) {
        if (auto token = source.find(key); token != source.end() && token->is_string())
            return trimmed(token->get_ref<std::string const&>());
    }
    return {};
}

} // namespace auth_corvenath
