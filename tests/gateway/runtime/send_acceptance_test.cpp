// Acceptance waiters: which frames accept or reject a turn, the registry's superseded, cancel and fail-all paths,
// the identity rewording of failures, and the end of a run failing every waiter.
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/send_acceptance.h"

#include <gtest/gtest.h>

#include <thread>

using namespace gateway_runtime;
using namespace gateway_runtime::send_acceptance;
using namespace std::chrono_literals;

namespace {

using Kind = AcceptanceWait::Kind;

// A row feeds one frame to a registry holding a single waiter for "cmd_1". resolves is the value
// the resolving call must return, and kind is what the waiter then reports, so the two go
// together: a row with resolves false expects TimedOut, because an ignored frame must leave the
// waiter untouched.
struct FrameCase {
    char const* name;
    char const* frame;
    bool resolves;
    Kind kind;                       // of the waiter of "cmd_1" afterwards (TimedOut: still waiting)
    // Compared only when kind is Failed, so rows of the other kinds leave both texts empty.
    char const* code = "";           // for Failed
    char const* message = "";
};

// The fallbacks for a rejection that brings no usable text of its own. An error of
// {"code":7,"message":null} ends with both, since neither member is a string.
constexpr char const* DEFAULT_CODE = "runtime-gateway.send.command_failed";
constexpr char const* DEFAULT_MESSAGE = "Runtime Gateway rejected the send command.";

// Acceptance is strict: ok must be the boolean true, so the text "true" is a rejection, and an
// event must have both the name "session.status" and the status "accepted". An event that misses
// either is no rejection; the waiter goes on waiting. A command identifier that is missing, empty
// or not text matches nobody.
FrameCase const FRAME_CASES[] = {
    {"result ok", R"({"type":"result","commandId":"cmd_1","payload":{"ok":true}})", true, Kind::Accepted},
    {"result not ok without error", R"({"type":"result","commandId":"cmd_1","payload":{"ok":false}})", true,
     Kind::Failed, DEFAULT_CODE, DEFAULT_MESSAGE},
    {"result ok as text", R"({"type":"result","commandId":"cmd_1","payload":{"ok":"true"}})", true, Kind::Failed,
     DEFAULT_CODE, DEFAULT_MESSAGE},
    {"result without payload", R"({"type":"result","commandId":"cmd_1"})", true, Kind::Failed, DEFAULT_CODE,
     DEFAULT_MESSAGE},
    {"result with error", R"({"type":"result","commandId":"cmd_1","payload":{"ok":false,"error":{"code":"x.y","message":"no"}}})",
     true, Kind::Failed, "x.y", "no"},
    {"accepted event", R"({"type":"event","commandId":"cmd_1","payload":{"name":"session.status","data":{"status":"accepted"}}})",
     true, Kind::Accepted},
    {"idle event", R"({"type":"event","commandId":"cmd_1","payload":{"name":"session.status","data":{"status":"idle"}}})",
     false, Kind::TimedOut},
    {"accepted status under another name", R"({"type":"event","commandId":"cmd_1","payload":{"name":"turn.status","data":{"status":"accepted"}}})",
     false, Kind::TimedOut},
    {"error frame keeps code and message, never retryable",
     R"({"type":"error","commandId":"cmd_1","error":{"code":"gw.busy","message":"busy","retryable":true}})", true,
     Kind::Failed, "gw.busy", "busy"},
    {"error frame without error", R"({"type":"error","commandId":"cmd_1"})", true, Kind::Failed, DEFAULT_CODE,
     DEFAULT_MESSAGE},
    {"error with non-text members", R"({"type":"error","commandId":"cmd_1","error":{"code":7,"message":null}})", true,
     Kind::Failed, DEFAULT_CODE, DEFAULT_MESSAGE},
    {"empty command id", R"({"type":"result","commandId":"","payload":{"ok":true}})", false, Kind::TimedOut},
    {"numeric command id", R"({"type":"result","commandId":1,"payload":{"ok":true}})", false, Kind::TimedOut},
    {"no command id", R"({"type":"result","payload":{"ok":true}})", false, Kind::TimedOut},
    {"another command id", R"({"type":"result","commandId":"cmd_2","payload":{"ok":true}})", false, Kind::TimedOut},
    {"lifecycle", R"({"type":"lifecycle","commandId":"cmd_1","payload":{"status":"ready"}})", false, Kind::TimedOut},
    {"type not text", R"({"type":["result"],"commandId":"cmd_1","payload":{"ok":true}})", false, Kind::TimedOut},
};

} // namespace

TEST(SendAcceptanceFrames, AcceptOrRejectOnlyTheirOwnWaiter)
{
    for (auto const& row : FRAME_CASES) {
        SCOPED_TRACE(row.name);
        // A new registry for each row keeps a waiter that one row leaves unresolved from being
        // superseded by the next row's "cmd_1", which would mix their outcomes.
        GatewaySendAcceptanceRegistry registry;
        auto receiver = registry.register_waiter("cmd_1");
        EXPECT_EQ(resolve_send_acceptance_frame(registry, Json::parse(row.frame)), row.resolves);
        // The frame was handled on this thread, so the outcome is either there already or will not
        // come. A wait of 0ms tells the two apart without slowing the rows that expect TimedOut.
        auto wait = wait_for_send_acceptance(std::move(receiver), 0ms);
        EXPECT_EQ(wait.kind, row.kind);
        if (row.kind != Kind::Failed)
            continue;
        ASSERT_TRUE(wait.failure);
        // A terminal failure carries retryable false. The "gw.busy" frame says retryable true, so
        // this comparison also proves that the frame's flag is not taken over.
        EXPECT_EQ(*wait.failure, GatewaySendFailure::terminal(row.code, row.message));
    }
}

TEST(SendAcceptanceRegistry, EachWaiterEndsWithExactlyOneOutcome)
{
    GatewaySendAcceptanceRegistry registry;

    auto first = registry.register_waiter("cmd_a");
    // Registering an identifier that is still waiting hands the entry to the new receiver and ends
    // the old one with a retryable failure, so the first wait returns at once instead of hanging
    // until its deadline.
    auto second = registry.register_waiter("cmd_a");
    auto superseded = wait_for_send_acceptance(std::move(first), 0ms);
    ASSERT_EQ(superseded.kind, Kind::Failed);
    EXPECT_EQ(*superseded.failure,
              GatewaySendFailure::retryable_failure("runtime-gateway.send.superseded",
                                                    "A newer acceptance waiter replaced the previous command waiter."));
    // The empty outcome stands for acceptance; a rejection would carry a failure.
    EXPECT_TRUE(registry.resolve("cmd_a", {}));
    EXPECT_EQ(wait_for_send_acceptance(std::move(second), 0ms).kind, Kind::Accepted);
    EXPECT_FALSE(registry.resolve("cmd_a", {})) << "a resolved waiter is gone";

    auto cancelled = registry.register_waiter("cmd_b");
    // Cancelling drops the entry without an outcome. The receiver sees Closed, which differs from
    // both Failed and TimedOut, and there is no failure to read.
    registry.cancel("cmd_b");
    EXPECT_EQ(wait_for_send_acceptance(std::move(cancelled), 0ms).kind, Kind::Closed);

    auto gave_up = registry.register_waiter("cmd_c");
    EXPECT_EQ(wait_for_send_acceptance(std::move(gave_up), 1ms).kind, Kind::TimedOut);
    // True means that an entry was found, not that somebody received the outcome: the receiver was
    // already used up by the wait above. Whoever gives up on a wait therefore has to cancel the
    // entry to be rid of it.
    EXPECT_TRUE(registry.resolve("cmd_c", {})) << "the entry stays until cancelled; the late outcome is dropped";

    auto x = registry.register_waiter("cmd_x");
    auto y = registry.register_waiter("cmd_y");
    auto const failure = GatewaySendFailure::retryable_failure("f.code", "f message");
    // Both waiters get an equal copy of the one failure, and the registry is empty afterwards,
    // which the resolve below shows by returning false.
    registry.fail_all(failure);
    EXPECT_EQ(*wait_for_send_acceptance(std::move(x), 0ms).failure, failure);
    EXPECT_EQ(*wait_for_send_acceptance(std::move(y), 0ms).failure, failure);
    EXPECT_FALSE(registry.resolve("cmd_x", {}));
}

TEST(SendAcceptanceRegistry, AnOutcomeFromAnotherThreadWakesTheWaiter)
{
    GatewaySendAcceptanceRegistry registry;
    auto receiver = registry.register_waiter("cmd_t");
    // The thread may resolve before the wait begins or in the middle of it, and both orders must
    // end as Accepted. The registry is declared first, so it outlives the thread, which joins when
    // it goes out of scope.
    std::jthread resolver([&] {
        (void)resolve_send_acceptance_frame(registry, Json::parse(R"({"type":"result","commandId":"cmd_t","payload":{"ok":true}})"));
    });
    EXPECT_EQ(wait_for_send_acceptance(std::move(receiver), 10s).kind, Kind::Accepted);
}

TEST(SendAcceptanceRegistry, TheEndOfARunFailsEveryWaiterAsProcessRestarting)
{
    GatewayRuntimeState state;
    auto send = state.register_send_acceptance("cmd_send");
    auto identity = state.register_send_acceptance("cmd_identity");
    // No child was ever started here; marking the process as stopped is enough to fail the waiters
    // registered through the state.
    state.mark_process_stopped();
    auto const expected = GatewaySendFailure::retryable_failure(
        "runtime-gateway.send.process_restarting", "Runtime Gateway process stopped before accepting the turn.");
    EXPECT_EQ(*wait_for_send_acceptance(std::move(send), 0ms).failure, expected);
    // Both waiters receive the same send failure. The identity code appears only once the caller
    // rewords it, so code that waits for an identity commit must apply this step itself.
    EXPECT_EQ(as_identity_control_failure(*wait_for_send_acceptance(std::move(identity), 0ms).failure).code,
              "runtime-gateway.identity.process_restarting");
}

TEST(SendFailure, IdentityRewordingAndSerialisation)
{
    struct Row {
        char const* code;
        char const* expected;
    };
    // Only a leading "runtime-gateway.send." is replaced, its final dot included. Without the dot,
    // or with an "x" in front, the code stays as it is, as does a code of the Gateway's own.
    for (auto const& row : {Row{"runtime-gateway.send.superseded", "runtime-gateway.identity.superseded"},
                            Row{"runtime-gateway.send.", "runtime-gateway.identity."},
                            Row{"runtime-gateway.send", "runtime-gateway.send"},
                            Row{"gw.busy", "gw.busy"},
                            Row{"xruntime-gateway.send.superseded", "xruntime-gateway.send.superseded"}}) {
        SCOPED_TRACE(row.code);
        auto const changed = as_identity_control_failure(GatewaySendFailure::retryable_failure(row.code, "m"));
        // Comparing whole failures checks that the message and the retryable flag survive the
        // rewording.
        EXPECT_EQ(changed, GatewaySendFailure::retryable_failure(row.expected, "m"));
    }
    EXPECT_EQ(GatewaySendFailure::terminal("a.b", "text").to_json().dump(),
              R"({"code":"a.b","message":"text","retryable":false})");
}
