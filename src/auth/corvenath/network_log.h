// The records that calls to the identity and usage services leave under the component "corvenath-auth": info,
// warn and error lines, the per-call endpoint line, network records (category "network", the execution
// identifier as requestId), and the URL redaction that every such line and error text uses.
// Records are written synchronously on the calling thread; a failed write is dropped. Any thread.
#pragma once

#include "auth/corvenath/log_component.h"
#include "net/http_error.h"
#include "net/url.h"
#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

// What travels with a response from the attempt loop to the body reader.
struct CorvenathResponseLogContext {
    std::string request_execution_id;
    std::string response_execution_id; // "unknown" when the response carried none usable
    std::string action;
    std::string endpoint; // redacted
    std::string edge_ip;  // the connection's remote address, "unknown" when not reported
    std::string client_ip; // X-ESA-Client-IP, "unknown" when absent or unusable
    std::chrono::steady_clock::time_point request_start;
    std::chrono::steady_clock::time_point attempt_start;
    std::uint64_t attempt = 1;
    std::uint64_t max_attempts = 1;
    std::uint16_t status = 0;
};

void log_corvenath_info(std::string_view event, std::string_view message);
void log_corvenath_warn(std::string_view event, std::string_view message);
void log_corvenath_error(std::string_view event, std::string_view message);

// "[auth] {message} endpoint={redacted}" on standard error, always, and the same text as an info record.
void log_corvenath_endpoint(std::string_view event, std::string_view message, net::Url const& endpoint);

// One network record; echoed to standard error as "[corvenath-auth] {event} request_id={id} {message}" when the
// level is "error" or KELVO_DEBUG is on (whatever the level filter says about the file).
void log_corvenath_network(std::string_view level, std::string_view event, std::string_view request_execution_id,
                           std::string_view message, Json data);

// The response's record data; bodyBytes null without a body size.
[[nodiscard]] Json response_log_data(CorvenathResponseLogContext const& context, std::optional<std::uint64_t> body_bytes);

// The records of a response body read: completed with its size, or failed with the read's error. Nothing without
// a context (a response that did not come through the attempt loop).
void log_response_body_read(std::optional<CorvenathResponseLogContext> const& context, std::string_view label,
                            std::uint64_t body_bytes);
void log_response_body_failure(std::optional<CorvenathResponseLogContext> const& context, std::string_view label,
                               net::HttpError const& error);

// The URL without its user name, password and fragment; any query (a bare "?" included) becomes "?query=redacted".
[[nodiscard]] std::string redacted_url_for_log(net::Url const& url);

// "connect_or_tls", "wait_response_timeout", "read_body" or "transport", tested in that order.
[[nodiscard]] std::string_view corvenath_error_stage(net::HttpError const& error);

// Whole milliseconds from `since` to now.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

} // namespace auth_corvenath
