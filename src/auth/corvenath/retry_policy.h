// Whether a request to the identity or usage service gets its one retry, and how long the attempt loop waits
// first. Pure functions of their inputs (the wall clock aside, for Retry-After dates); any thread.
#pragma once

#include "net/http_error.h"
#include "net/http_request.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace auth_corvenath {

enum class RetryDelaySource { RetryAfter, PolicyJitter };

// "retry-after" or "policy-jitter", as records show it.
[[nodiscard]] std::string_view retry_delay_source_text(RetryDelaySource source);

struct RetryDelay {
    // Whole milliseconds; saturates at the largest value for a Retry-After that does not fit.
    std::uint64_t delay_ms = 0;
    RetryDelaySource source = RetryDelaySource::PolicyJitter;

    bool operator==(RetryDelay const&) const = default;
};

inline constexpr std::uint64_t CONNECT_RETRY_BASE_MS = 150;
inline constexpr std::chrono::milliseconds RETRY_BUDGET_MARGIN{100};

// GET and HEAD.
[[nodiscard]] bool is_retryable_corvenath_method(std::string_view method);
// Connect errors only (TCP, TLS, the connect time-out).
[[nodiscard]] bool is_retryable_corvenath_error(net::HttpError const& error);
// 408, 425, 429, 502, 503, 504.
[[nodiscard]] bool is_retryable_corvenath_status(std::uint16_t status);

// SipHash-1-3 with zero keys over the identifier, 0xFF and the attempt (8 bytes, little-endian), modulo
// base / 4 + 1.
[[nodiscard]] std::uint64_t corvenath_retry_jitter_ms(std::string_view execution_id, std::uint64_t attempt,
                                                      std::uint64_t base_ms);

// 150 ms plus jitter.
[[nodiscard]] std::uint64_t corvenath_connect_retry_delay(std::string_view execution_id, std::uint64_t attempt);

// Retry-After (429 and 503 only: delta seconds or an HTTP date), else the status's base delay plus jitter.
[[nodiscard]] RetryDelay corvenath_http_retry_delay(std::uint16_t status, net::HttpHeaders const& headers,
                                                    std::string_view execution_id, std::uint64_t attempt);
[[nodiscard]] RetryDelay corvenath_http_retry_delay_at(std::uint16_t status, net::HttpHeaders const& headers,
                                                       std::string_view execution_id, std::uint64_t attempt,
                                                       std::chrono::system_clock::time_point now);

// True when the budget is not used up and delay plus 100 ms is strictly less than what is left of it.
[[nodiscard]] bool corvenath_retry_fits_budget(std::chrono::steady_clock::time_point request_start,
                                               std::chrono::milliseconds budget, std::uint64_t delay_ms);
[[nodiscard]] bool corvenath_retry_fits_budget_at(std::chrono::steady_clock::time_point now,
                                                  std::chrono::steady_clock::time_point request_start,
                                                  std::chrono::milliseconds budget, std::uint64_t delay_ms);

} // namespace auth_corvenath
