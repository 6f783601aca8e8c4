// The one road of the account, profile, feedback and current-user commands: endpoint record, pooled client,
// request with its headers and body, the attempt loop, the reply text and its JSON. Each command fixes the
// labels and texts; what a status means is the command's own business. Blocks the calling thread; any thread.
#pragma once

#include "net/http_client.h"
#include "net/http_request.h"
#include "net/url.h"
#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

inline constexpr std::chrono::milliseconds ACCOUNT_CALL_BUDGET{12'000};

// How a transport error with no reply is answered.
enum class TransportFailureText {
    RequestFailedAt, // "{transport_label} failed: {error} @ {endpoint}"
    FailureCode,     // "{transport_label} failed: {network code}" (the feedback mapping)
    TovrelFailureCode, // the same text, logged as a usage-service send failure
    TovrelFailureCodePreconnect, // the same, with " preconnect_failure" after it when the connection never stood
};

struct CorvenathCall {
    net::Url endpoint;
    std::string method = "GET";
    std::optional<std::string> bearer_token = {};
    bool accept_json = true;
    net::HttpBody body = {};
    std::string_view body_content_type = "application/json"; // for a body of bytes
    net::HttpHeaders extra_headers = {};
    std::string_view log_event;
    std::string log_message;
    std::string_view client_failure; // "build Corvenath … client failed"
    std::string_view action;
    bool retry = false;
    bool follow_redirects = true;
    // Fired by another thread, it gives up on the request, its head or its reply body: the call then fails with
    // ABANDONED_CALL_TEXT, and the caller says what that means.
    std::shared_ptr<net::AbandonSignal> abandon = {};
    std::chrono::milliseconds budget = ACCOUNT_CALL_BUDGET;
    std::optional<std::string> execution_id = {};
    std::string_view transport_label; // "Corvenath local login request"
    TransportFailureText transport_failure = TransportFailureText::RequestFailedAt;
    std::string_view reading_label;   // "Corvenath local login"
    // The largest reply body taken; a larger one fails the read as too large before it is held whole.
    std::uint64_t reply_limit = net::WHOLE_BODY_LIMIT;
};

inline constexpr std::string_view ABANDONED_CALL_TEXT = "request abandoned";

struct CorvenathReply {
    std::uint16_t status = 0;
    OrderedJson payload; // the reply text parsed as JSON, null when it is not JSON (or empty)
    bool not_json = false; // a reply text that is neither blank nor JSON (a captive portal's page, say)

    [[nodiscard]] bool succeeded() const { return status >= 200 && status <= 299; }
};

// Every failure before a reply text is read, as the command's answer text. Takes the body and headers out of
// `call`; its endpoint stays for the error texts.
[[nodiscard]] std::expected<CorvenathReply, std::string> run_corvenath_call(CorvenathCall& call);

// The text of a reply outside 2xx, with its error record; the call's bearer token never shows in it.
[[nodiscard]] std::string corvenath_reply_error(CorvenathCall const& call, CorvenathReply const& reply,
                                               std::string_view error_label);

// For the queries that answer a reply whole: a 2xx text that is not JSON is no answer at all.
// "Corvenath {error_label} failed: response is not valid JSON (HTTP {status})"
[[nodiscard]] std::string not_json_error(CorvenathReply const& reply, std::string_view error_label);

// A body written as the JSON writer does (keys in ascending order), with its content type.
[[nodiscard]] std::string sorted_json_text(Json const& value);

// The source the access token is looked up in: the reply's "data" member when it has one (whatever its value),
// else the reply itself; and the trimmed "access_token", else "accessToken", string of that source.
[[nodiscard]] OrderedJson const& access_token_source(OrderedJson const& payload);
[[nodiscard]] std::string access_token_of(OrderedJson const& source);

// The optional arguments as the endpoint builders take them.
[[nodiscard]] inline std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// A trimmed copy; blank gives an empty text.
[[nodiscard]] std::string trimmed(std::string_view text);

} // namespace auth_corvenath
