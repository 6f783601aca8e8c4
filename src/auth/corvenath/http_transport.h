// The transport under every identity- and usage-service call: the pool of shared clients, the endpoint
// builders, the attempt loop (execution identifier, at most one retry inside one time budget, network records)
// and the body reader. Callers: build the endpoint, take a pooled client with the call's time-out, build the
// request, send with the same duration as budget, then read the body (or map the transport error).
// Any thread; send and read block the calling thread (inside a runtime::BlockingScope on pool workers).
#pragma once

#include "auth/corvenath/network_log.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/poisonable_mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#ifndef KELVO_CORVENATH_DEV_BASE
#define KELVO_CORVENATH_DEV_BASE "http://127.0.0.1:7880"
#endif

namespace auth_corvenath {

// The base used when the interface passes none: a local development service (a build setting).
inline constexpr std::string_view DEFAULT_CORVENATH_BASE = KELVO_CORVENATH_DEV_BASE;

inline constexpr std::chrono::milliseconds CORVENATH_CONNECT_TIMEOUT{5000};
inline constexpr std::size_t CORVENATH_MAX_REDIRECTS = 10;

// Sequence of generated execution identifiers; the first is 1.
extern std::atomic<std::uint64_t> CORVENATH_REQUEST_SEQUENCE;

// Clients by (time-out in whole milliseconds, redirects allowed); entries live until exit.
using CorvenathHttpClientMap = std::map<std::pair<std::uint64_t, bool>, net::HttpClient>;
PoisonableMutex<CorvenathHttpClientMap>& CORVENATH_HTTP_CLIENTS();

// A response handed back by the attempt loop; the logging context is there on exactly the responses that get a
// completion record when read.
struct CorvenathResponse {
    net::HttpResponse response;
    std::optional<CorvenathResponseLogContext> log_context;

    [[nodiscard]] std::uint16_t status() const { return response.status(); }
};

// Errors: "Corvenath HTTP client pool unavailable", "build Corvenath HTTP client failed: {}".
[[nodiscard]] std::expected<net::HttpClient, std::string>
corvenath_http_client_with_redirects(std::chrono::milliseconds timeout, bool redirects_allowed);
[[nodiscard]] std::expected<net::HttpClient, std::string> corvenath_http_client(std::chrono::milliseconds timeout);

// The base (trimmed; blank gives the development base; no scheme gets https) with its whole path replaced by
// `path` and no query or fragment. Error: "invalid Corvenath auth base: {}".
[[nodiscard]] std::expected<net::Url, std::string> corvenath_endpoint(std::optional<std::string_view> base,
                                                                     std::string_view path);
// The same for a path that may carry a query. Error: "invalid Corvenath path: {trimmed path}" when the path does
// not start with "/", or the base's error.
[[nodiscard]] std::expected<net::Url, std::string> corvenath_endpoint_from_path(std::optional<std::string_view> base,
                                                                               std::string_view path);

// "kelvo-{unix ms}-{pid}-{sequence}".
[[nodiscard]] std::string next_corvenath_execution_id();
// The response's X-Execution-ID (first value, trimmed, visible ASCII and tabs, not blank), else "unknown".
[[nodiscard]] std::string response_execution_id(net::HttpResponse const& response);

// The services' fixed budgets pass through this scale, as the commands' other fixed waits pass through
// SharedStates::wait_limit, so a test driver shortens them all at once. The product keeps 1. Any thread.
void set_corvenath_budget_scale(double scale);
[[nodiscard]] double corvenath_budget_scale();

// The attempt loop, within `budget` as scaled above. HTTP error statuses are responses; the error is the last
// attempt's transport error.
// `send_options` go with every attempt: an abandon signal that fires ends the loop with an Abandoned error.
[[nodiscard]] std::expected<CorvenathResponse, net::HttpError>
send_corvenath_request_with_execution_id(net::HttpClient const& client, net::HttpRequest request,
                                         std::chrono::milliseconds budget, net::Url const& endpoint,
                                         std::string_view action, std::optional<std::string_view> execution_id,
                                         bool retry, net::SendOptions const& send_options = {});
[[nodiscard]] std::expected<CorvenathResponse, net::HttpError>
send_corvenath_request(net::HttpClient const& client, net::HttpRequest request, std::chrono::milliseconds budget,
                       net::Url const& endpoint, std::string_view action, std::optional<std::string_view> execution_id,
                       bool retry);

// The body as UTF-8 text (invalid sequences become U+FFFD), with its completion or failure record when the
// response has a logging context. Error: "read {label} response failed: {}".
[[nodiscard]] std::expected<std::string, std::string> read_corvenath_response_text(CorvenathResponse response,
                                                                                  std::string_view label);

} // namespace auth_corvenath
