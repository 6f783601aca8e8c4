// Retry rules: which requests retry, the jitter ranges, Retry-After forms and the strict budget test.
#include "auth/corvenath/retry_policy.h"

#include <gtest/gtest.h>

#include <string>

using namespace auth_corvenath;
using std::chrono::milliseconds;

namespace {

TEST(RetryPolicy, MethodsStatusesAndErrors)
{
    for (auto method : {"GET", "HEAD"})
        EXPECT_TRUE(is_retryable_corvenath_method(method)) << method;
    for (auto method : {"POST", "PUT", "PATCH", "DELETE", "get"})
        EXPECT_FALSE(is_retryable_corvenath_method(method)) << method;
    for (std::uint16_t status : {408, 425, 429, 502, 503, 504})
        EXPECT_TRUE(is_retryable_corvenath_status(status)) << status;
    for (std::uint16_t status : {200, 400, 404, 409, 500, 501, 505})
        EXPECT_FALSE(is_retryable_corvenath_status(status)) << status;
    EXPECT_TRUE(is_retryable_corvenath_error({.kind = net::HttpErrorKind::Connect, .timed_out = true, .message = {}}));
    EXPECT_FALSE(is_retryable_corvenath_error({.kind = net::HttpErrorKind::Timeout, .timed_out = true, .message = {}}));
    EXPECT_FALSE(is_retryable_corvenath_error({.kind = net::HttpErrorKind::Body, .timed_out = false, .message = {}}));
}

TEST(RetryPolicy, JitterStaysInRangeAndRepeats)
{
    struct Row {
        std::uint16_t status;
        std::uint64_t low, high;
    };
    Row const rows[] = {{429, 1000, 1250}, {503, 750, 937}, {408, 400, 500}, {425, 400, 500}, {502, 400, 500}, {504, 400, 500}};
    std::set<std::uint64_t> connect_delays;
    for (int i = 0; i < 300; ++i) {
        auto const id = "kelvo-1-2-" + std::to_string(i);
        for (std::uint64_t attempt : {1u, 2u}) {
            auto const connect = corvenath_connect_retry_delay(id, attempt);
            EXPECT_GE(connect, 150u);
            EXPECT_LE(connect, 187u);
            connect_delays.insert(connect);
            EXPECT_EQ(connect, corvenath_connect_retry_delay(id, attempt));
            for (auto const& row : rows) {
                auto delay = corvenath_http_retry_delay(row.status, {}, id, attempt);
                EXPECT_EQ(delay.source, RetryDelaySource::PolicyJitter);
                EXPECT_GE(delay.delay_ms, row.low) << row.status;
                EXPECT_LE(delay.delay_ms, row.high) << row.status;
            }
        }
    }
    EXPECT_GT(connect_delays.size(), 20u) << "jitter should spread across the range";
    EXPECT_EQ(corvenath_retry_jitter_ms("any", 1, 3), 0u);
}

TEST(RetryPolicy, RetryAfterForms)
{
    auto const now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 10} + std::chrono::hours(12);
    struct Row {
        char const* name;
        std::uint16_t status;
        std::optional<std::string> header;
        std::optional<std::uint64_t> retry_after_ms; // nothing: the policy delay
    };
    Row const rows[] = {
        {"seconds", 503, "1", 1000},
        {"zero", 503, "0", 0},
        {"plus sign", 429, "+5", 5000},
        {"surrounding space", 429, " \t7 ", 7000},
        {"future date", 503, "Sat, 10 Jan 2026 12:00:30 GMT", 30000},
        {"past date", 503, "Fri, 09 Jan 2026 12:00:00 GMT", 0},
        {"rfc 850 date", 503, "Saturday, 10-Jan-26 12:00:02 GMT", 2000},
        {"asctime date", 503, "Sat Jan 10 12:00:03 2026", 3000},
        {"negative", 503, "-1", std::nullopt},
        {"fraction", 503, "1.5", std::nullopt},
        {"empty", 503, "", std::nullopt},
        {"lone plus", 503, "+", std::nullopt},
        {"lone minus", 503, "-", std::nullopt},
        {"non-ascii byte", 503, "5\xC3\xA9", std::nullopt},
        {"too large for 64 bits", 503, "18446744073709551616", std::nullopt},
        {"largest 64-bit number saturates", 429, "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"ignored on 502", 502, "1", std::nullopt},
        {"ignored on 408", 408, "1", std::nullopt},
        {"no header", 503, std::nullopt, std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        net::HttpHeaders headers;
        if (row.header)
            headers.emplace_back("retry-after", *row.header);
        auto delay = corvenath_http_retry_delay_at(row.status, headers, "id", 1, now);
        if (row.retry_after_ms) {
            EXPECT_EQ(delay, (RetryDelay{.delay_ms = *row.retry_after_ms, .source = RetryDelaySource::RetryAfter}));
            continue;
        }
        EXPECT_EQ(delay.source, RetryDelaySource::PolicyJitter);
        auto const base = row.status == 429 ? 1000u : row.status == 503 ? 750u : 400u;
        EXPECT_GE(delay.delay_ms, base);
        EXPECT_LE(delay.delay_ms, base + base / 4);
    }
    EXPECT_EQ(retry_delay_source_text(RetryDelaySource::RetryAfter), "retry-after");
    EXPECT_EQ(retry_delay_source_text(RetryDelaySource::PolicyJitter), "policy-jitter");
}

TEST(RetryPolicy, BudgetTestIsStrict)
{
    auto const start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    struct Row {
        char const* name;
        milliseconds elapsed;
        milliseconds budget;
        std::uint64_t delay_ms;
        bool fits;
    };
    Row const rows[] = {
        {"1 s delay with 1.1 s left does not fit", milliseconds(10'900), milliseconds(12'000), 1000, false},
        {"1 s delay with 1.101 s left fits", milliseconds(10'899), milliseconds(12'000), 1000, true},
        {"zero delay needs more than 100 ms", milliseconds(11'900), milliseconds(12'000), 0, false},
        {"zero delay with 101 ms left", milliseconds(11'899), milliseconds(12'000), 0, true},
        {"used-up budget never fits", milliseconds(12'001), milliseconds(12'000), 0, false},
        {"30 s with a 12 s budget", milliseconds(5), milliseconds(12'000), 30'000, false},
        {"huge delay", milliseconds(0), milliseconds(12'000), std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(corvenath_retry_fits_budget_at(start + row.elapsed, start, row.budget, row.delay_ms), row.fits);
    }
}

} // namespace
