// The self-updater's HTTP clients and the small texts its messages share. A client is made per call: connect
// time-out 10 s, the caller's total time-out per request, gzip as the caller asks, at most 10 redirects in a row.
// KELVO_HTTP_CA_FILE applies as for every client (tests trust their own CA with it). Any thread.
#pragma once

#include "net/http_client.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

struct UpdateHttpClient {
    net::HttpClient client;
    std::chrono::seconds timeout;
    bool accept_gzip = false;

    // A GET of `url` with this client's time-out and gzip choice and no headers of its own.
    [[nodiscard]] net::HttpRequest get(std::string url) const;
};

// "create update http client failed: {}" when the client cannot be made. `read_idle`: the longest silence of
// the peer once a request is on its way (nothing: only the total time-out bounds it).
[[nodiscard]] std::expected<UpdateHttpClient, std::string>
build_update_http_client(std::uint64_t timeout_seconds, bool accept_gzip,
                         std::optional<std::chrono::milliseconds> read_idle = std::nullopt);

// The waits between attempts and the clock that judges expiry. The product's values are the defaults; tests
// shorten the waits and set the clock.
struct UpdateTiming {
    // Attempt n failing waits n times this before the next one.
    std::chrono::milliseconds retry_unit{500};
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // The PowerShell fallback's own limit on the process.
    std::chrono::milliseconds powershell_limit{60'000};
};

// "503 Service Unavailable": the code and its standard reason phrase (the code alone when there is none).
[[nodiscard]] std::string status_with_reason(std::uint16_t status);

// The text between double quotes with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string quoted_for_message(std::string_view text);

// The URL for records and error texts: its query, if any, shown as "?query=redacted" and its fragment dropped.
[[nodiscard]] std::string url_for_log(std::string_view url);

} // namespace updates
