// The supervisor's pure rules: public failure texts, the clean-up check and the back-off schedule.
#include "gateway/runtime/failure_reason.h"

#include <gtest/gtest.h>

using namespace gateway_runtime;
using namespace std::chrono_literals;

// Checks three pure rules used when the Gateway fails: an internal failure text becomes one public
// sentence, a marker in the text reports a failed clean-up, and a restart number becomes a delay
// or nothing. None needs a running process, since texts and timings are passed in directly.
TEST(GatewayPublicFailureReason, FirstMatchingRuleWins)
{
    struct Row {
        char const* text;
        char const* reason;
    };
    // Order matters where a text fits several rules: the second row holds stage=version as well as
    // NODE and PROBE, and the Node sentence must win. The row ending in "Tried: " names no probe,
    // so it falls to the general sentence, as does the empty text.
    Row const rows[] = {
        {"failed to start Gateway with any healthy node binary. Tried: node probe -> spawn failed",
         "No healthy Node runtime could be started."},
        {"gateway startup failed stage=version: NODE was asked to PROBE", "No healthy Node runtime could be started."},
        {"gateway process child_cleanup_failed=runtime_stream_closed child reap timed out",
         "The previous Gateway process could not be cleaned up safely."},
        {"something CLEANUP FAILED", "The previous Gateway process could not be cleaned up safely."},
        {"gateway startup failed stage=ready: timed out waiting for Gateway frame; child_reaped=exitCode=0 signal=unsupported",
         "Gateway did not become ready."},
        {"gateway startup failed STAGE=VERSION: x", "Gateway version handshake failed."},
        {"gateway startup failed stage=schema: x", "Gateway schema handshake failed."},
        {"gateway startup failed stage=health: x", "Gateway health handshake failed."},
        {"gateway startup failed stage=capability: x", "Gateway capability handshake failed."},
        {"local Gateway stdio entry not found", "Gateway runtime exited before it became usable."},
        {"failed to start Gateway with any healthy node binary. Tried: ", "Gateway runtime exited before it became usable."},
        {"exitCode=0 signal=unsupported", "Gateway runtime exited before it became usable."},
        {"", "Gateway runtime exited before it became usable."},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(gateway_public_failure_reason(row.text), row.reason);
    }
}

TEST(GatewayChildCleanupFailed, MatchesInAnyLetterCase)
{
    EXPECT_TRUE(gateway_child_cleanup_failed("gateway startup failed stage=ready: x; child_cleanup_failed=y"));
    EXPECT_TRUE(gateway_child_cleanup_failed("CHILD_CLEANUP_FAILED"));
    // The public reason accepts "cleanup failed" with a space, but this check wants the
    // underscored marker, so the two rules cannot share one pattern.
    EXPECT_FALSE(gateway_child_cleanup_failed("cleanup failed"));
    EXPECT_FALSE(gateway_child_cleanup_failed("child_reaped=exitCode=1 signal=unsupported"));
}

TEST(GatewayRestartDelay, BacksOffThenGivesUpAfterFiveRestarts)
{
    GatewayRuntimeTimings const defaults;
    // Restart numbers count from one: 1 takes the first delay.
    EXPECT_EQ(gateway_restart_delay(1, defaults), 500ms);
    EXPECT_EQ(gateway_restart_delay(2, defaults), 1000ms);
    EXPECT_EQ(gateway_restart_delay(3, defaults), 2000ms);
    EXPECT_EQ(gateway_restart_delay(4, defaults), 5000ms);
    EXPECT_EQ(gateway_restart_delay(5, defaults), 5000ms);
    EXPECT_EQ(gateway_restart_delay(6, defaults), std::nullopt);
    // Zero lies before the first restart and gives no delay; taking one off it without a range
    // check would index outside the list.
    EXPECT_EQ(gateway_restart_delay(0, defaults), std::nullopt);

    // The default fourth and fifth delays are both 5000ms and cannot show which entry was picked.
    // With distinct values, restart 4 must give 4ms, which also shows that the passed timings are
    // used.
    GatewayRuntimeTimings fast;
    fast.restart_delays = {1ms, 2ms, 3ms, 4ms, 5ms};
    EXPECT_EQ(gateway_restart_delay(4, fast), 4ms);
}
