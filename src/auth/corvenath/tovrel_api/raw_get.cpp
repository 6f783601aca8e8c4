/*
 * Sends a GET and splits its outcome by status: a 2xx response goes back with its body unread,
 * another reply is read here and turned into an error text. Client, send and read failures end the
 * call earlier, each with its own text.
 */
#include "auth/corvenath/tovrel_api/raw_get.h"

#include "auth/corvenath/error_mapping.h"
#include "auth/corvenath/tovrel_api/call_observer.h"
#include "support/strict_json.h"

namespace auth_corvenath {

std::expected<CorvenathResponse, std::string> send_raw_get(RawGet const& get)
{
    if (!get.log_event.empty())
        log_corvenath_endpoint(get.log_event, get.log_message, get.endpoint);
    auto client = corvenath_http_client_with_redirects(get.budget, true);
    if (!client)
        return std::unexpected(std::string(get.client_failure) + ": " + client.error());
    net::HttpRequest request;
    request.method = "GET";
    request.url = get.endpoint.to_string();
    if (!get.accept.empty())
        request.headers.emplace_back("Accept", std::string(get.accept));
    request.headers.emplace_back("Authorization", "Bearer " + get.bearer_token);
    apply_corvenath_tovrel_template_headers(request.headers, get.headers);
    std::optional<std::string_view> execution_id;
    // Only a view: the string belongs to get, which outlives the send.
    if (get.execution_id)
        execution_id = *get.execution_id;
    // The note mirrors the values given to the client and the send; change them together.
    note_tovrel_call({.action = get.action, .budget = get.budget, .follow_redirects = true, .retry = true});
    auto sent = send_corvenath_request(*client, std::move(request), get.budget, get.endpoint, get.action, execution_id, true);
    if (!sent)
        return std::unexpected(map_tovrel_send_error(std::move(sent.error()), get.endpoint, get.request_label));
    auto const status = sent->status();
    if (status >= 200 && status <= 299)
        return std::move(*sent);
    auto text = read_corvenath_response_text(std::move(*sent), get.error_reading_label);
    if (!text)
        return std::unexpected(std::move(text.error()));
    // A body that does not parse becomes JSON null, so the error is still built from the status
    // and the label.
    auto parsed = strict_json::parse_outside(*text);
    Json payload = parsed ? std::move(*parsed) : Json(nullptr);
    return std::unexpected(corvenath_error_from_payload(get.endpoint, status, payload, get.request_label, get.bearer_token));
}

} // namespace auth_corvenath
