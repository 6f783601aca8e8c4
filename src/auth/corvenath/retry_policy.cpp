/*
 * Answers whether a failed call may be repeated, how long to wait first, and whether that wait
 * still fits the time budget. The tests on method, error and status are separate, and nothing here
 * combines them or sleeps. A response's delay comes from a usable Retry-After header on 429 or
 * 503, otherwise from a base plus jitter, as for connect failures. The functions ending in _at
 * take the current time as an argument; their namesakes read the clock and pass it on.
 */
#include "auth/corvenath/retry_policy.h"

#include "auth/corvenath/header_text.h"
#include "auth/corvenath/http_date.h"
#include "support/decimal.h"
#include "support/siphash.h"
#include "support/unicode_trim.h"

#include <limits>
#include <string>

namespace auth_corvenath {

std::string_view retry_delay_source_text(RetryDelaySource source)
{
    switch (source) {
    case RetryDelaySource::RetryAfter:
        return "retry-after";
    case RetryDelaySource::PolicyJitter:
        return "policy-jitter";
    }
    // Reaching this is undefined behaviour, so a new enumerator needs its own case above.
    std::unreachable();
}

// The match is exact: "get" is not retryable.
bool is_retryable_corvenath_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

// An error that is only a timeout or a broken body gives false.
bool is_retryable_corvenath_error(net::HttpError const& error) { return error.is_connect(); }

bool is_retryable_corvenath_status(std::uint16_t status)
{
    switch (status) {
    case 408:
    case 425:
    case 429:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

std::uint64_t corvenath_retry_jitter_ms(std::string_view execution_id, std::uint64_t attempt, std::uint64_t base_ms)
{
    std::string bytes(execution_id);
    // 0xFF never occurs in UTF-8 text, so it marks where the identifier ends.
    bytes.push_back(static_cast<char>(0xFF));
    // Lowest byte first on any machine: attempt 1 adds 01 and seven zero bytes.
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<char>((attempt >> (8 * i)) & 0xFF));
    auto const hash = siphash::siphash13_64(siphash::SipKey{}, bytes);
    // Gives 0 up to and including a quarter of the base, so 0 to 250 for 1000. The 1 added also
    // keeps the divisor above zero for a base under 4.
    return hash % (base_ms / 4 + 1);
}

std::uint64_t corvenath_connect_retry_delay(std::string_view execution_id, std::uint64_t attempt)
{
    return CONNECT_RETRY_BASE_MS + corvenath_retry_jitter_ms(execution_id, attempt, CONNECT_RETRY_BASE_MS);
}

// Delta seconds: an optional "+" and decimal digits that fit 64 bits.
static std::optional<std::uint64_t> delta_seconds(std::string_view text)
{
    return decimal::read_u64(text);
}

static std::uint64_t seconds_to_ms(std::uint64_t seconds)
{
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // Stops at the maximum instead of wrapping to a short delay; the budget check then turns such
    // a wait down.
    return seconds > MAX / 1000 ? MAX : seconds * 1000;
}

static std::optional<std::uint64_t> retry_after_ms(net::HttpHeaders const& headers,
                                                   std::chrono::system_clock::time_point now)
{
    auto value = net::first_header(headers, "Retry-After");
    // A value with other bytes counts as no header, so the caller falls back to jitter.
    if (!value || !is_visible_ascii_or_tab(*value))
        return std::nullopt;
    auto const trimmed = string_utils::trim_white_space(*value);
    if (auto seconds = delta_seconds(trimmed))
        return seconds_to_ms(*seconds);
    auto date = parse_http_date(trimmed);
    if (!date)
        return std::nullopt;
    // A date already reached means no wait; subtracting would give a negative span and a huge
    // unsigned delay.
    if (*date <= now)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*date - now).count());
}

RetryDelay corvenath_http_retry_delay_at(std::uint16_t status, net::HttpHeaders const& headers,
                                         std::string_view execution_id, std::uint64_t attempt,
                                         std::chrono::system_clock::time_point now)
{
    // Other statuses ignore Retry-After. The server's delay is used without jitter, even when it
    // is 0.
    if (status == 429 || status == 503) {
        if (auto server = retry_after_ms(headers, now))
            return RetryDelay{.delay_ms = *server, .source = RetryDelaySource::RetryAfter};
    }
    // With jitter, 429 waits 1000 to 1250 ms, 503 waits 750 to 937 and the rest 400 to 500.
    std::uint64_t const base = status == 429 ? 1000 : status == 503 ? 750 : 400;
    return RetryDelay{.delay_ms = base + corvenath_retry_jitter_ms(execution_id, attempt, base),
                      .source = RetryDelaySource::PolicyJitter};
}

RetryDelay corvenath_http_retry_delay(std::uint16_t status, net::HttpHeaders const& headers,
                                      std::string_view execution_id, std::uint64_t attempt)
{
    return corvenath_http_retry_delay_at(status, headers, execution_id, attempt, std::chrono::system_clock::now());
}

bool corvenath_retry_fits_budget_at(std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::time_point request_start,
                                    std::chrono::milliseconds budget, std::uint64_t delay_ms)
{
    auto const elapsed = now - request_start;
    if (elapsed > budget)
        return false;
    auto const budget_ms = static_cast<std::uint64_t>(budget.count());
    if (delay_ms >= budget_ms)
        return false; // also keeps the sum below from overflowing
    // NB: Compared in the clock's own unit, so a fraction of a millisecond left never rounds a fit into being.
    auto const needed = std::chrono::milliseconds(static_cast<std::int64_t>(delay_ms) + RETRY_BUDGET_MARGIN.count());
    // Strictly less: with a budget of 10000 ms and 9000 elapsed, delay plus margin must stay under
    // 1000, and exactly 1000 is refused.
    return needed < budget - elapsed;
}

bool corvenath_retry_fits_budget(std::chrono::steady_clock::time_point request_start, std::chrono::milliseconds budget,
                                 std::uint64_t delay_ms)
{
    return corvenath_retry_fits_budget_at(std::chrono::steady_clock::now(), request_start, budget, delay_ms);
}

} // namespace auth_corvenath
