// Queuing command frames for the running child, the mapping of dispatch errors to send and identity failures,
// and the turn send and identity commit against a queue that a test thread plays the Gateway on.
#include "gateway/runtime/channel.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/send_dispatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

using namespace gateway_runtime;
using namespace gateway_runtime::send_acceptance;
using namespace std::chrono_literals;

namespace {

// Shortens the three waits that the dispatch tests run into, so a case that has to time out ends
// within 50 or 100 ms. All other timings keep their defaults.
GatewayRuntimeTimings short_timings()
{
    GatewayRuntimeTimings timings;
    timings.queue_send = 50ms;
    timings.send_acceptance = 100ms;
    timings.identity_acceptance = 100ms;
    return timings;
}

// The queues of a running child, published in the state as the supervisor does after the handshake.
struct RunningChild {
    // A capacity of 1 lets a test fill the command queue with a single frame. Nothing withdraws
    // the senders when this object goes away, so the state then still holds a sender whose
    // receiver is gone. The closed-channel case depends on that.
    explicit RunningChild(GatewayRuntimeState& state, std::size_t command_capacity = COMMAND_QUEUE_CAPACITY)
        : commands(make_channel<std::string>(command_capacity, wakeup)),
          restarts(make_channel<std::string>(RESTART_QUEUE_CAPACITY, wakeup))
    {
        state.set_command_tx(commands.sender);
        state.set_restart_tx(restarts.sender);
    }

    // Polls without waiting, so nullopt means that nothing is queued at this moment. A thread that
    // expects a frame has to call it in a loop.
    std::optional<std::string> next_command() { return commands.receiver.try_receive().item; }
    std::optional<std::string> next_restart() { return restarts.receiver.try_receive().item; }

    // Must stay declared above the two channel pairs. Members are initialised in declaration
    // order, and the constructor passes this pointer to make_channel for both.
    std::shared_ptr<platform_process::Wakeup> wakeup = std::make_shared<platform_process::Wakeup>();
    ChannelPair<std::string> commands;
    ChannelPair<std::string> restarts;
};

// The id has to equal the one given to the dispatch call as its last argument, because the tests
// resolve the waiter under that id.
Json frame_with_id(std::string const& id)
{
    return Json{{"type", "command"}, {"commandId", id}, {"payload", {{"name", "session.send"}}}};
}

} // namespace

TEST(DispatchFailure, TextsMapToCodesAndFlags)
{
    struct Row {
        char const* text;
        char const* send_code;
        bool send_retryable;
        char const* identity_code;
        bool identity_retryable;
    };
    // The texts are matched by fragment and without regard to case, as "Channel NOT READY yet"
    // shows. The fifth row holds two known fragments and pins their order: the queue timeout wins
    // over the closed channel. A queue timeout is also where the two mappings disagree on the
    // flag, being final for a send but retryable for an identity commit.
    Row const rows[] = {
        {"local Gateway command queue timed out", "runtime-gateway.send.queue_timeout", false,
         "runtime-gateway.identity.queue_timeout", true},
        {"local Gateway command channel is not ready", "runtime-gateway.send.channel_unavailable", true,
         "runtime-gateway.identity.channel_unavailable", true},
        {"Channel NOT READY yet", "runtime-gateway.send.channel_unavailable", true,
         "runtime-gateway.identity.channel_unavailable", true},
        {"local Gateway command channel closed: channel closed", "runtime-gateway.send.channel_unavailable", true,
         "runtime-gateway.identity.channel_unavailable", true},
        {"QUEUE TIMED OUT, channel closed", "runtime-gateway.send.queue_timeout", false,
         "runtime-gateway.identity.queue_timeout", true},
        {"[json.exception.type_error.316] invalid UTF-8", "runtime-gateway.send.dispatch_failed", false,
         "runtime-gateway.identity.dispatch_failed", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        // The original text must come back as the message, with its case unchanged, whichever code
        // it maps to.
        EXPECT_EQ(dispatch_failure(row.text), (GatewaySendFailure{row.send_code, row.text, row.send_retryable}));
        EXPECT_EQ(control_dispatch_failure(row.text),
                  (GatewaySendFailure{row.identity_code, row.text, row.identity_retryable}));
    }
}

TEST(DispatchGatewayFrame, QueuesCompactTextOrFailsWithItsReason)
{
    GatewayRuntimeState state(short_timings());
    // No sender has been published yet, so the call fails with this reason.
    EXPECT_EQ(dispatch_gateway_frame(state, Json::object()).error(), "local Gateway command channel is not ready");

    {
        RunningChild child(state, 1);
        // The keys go in as b, a and come out as a, b without spaces, because Json stores object
        // keys sorted.
        ASSERT_TRUE(dispatch_gateway_frame(state, Json::parse(R"({"b": [1, 2], "a": "x"})")));
        EXPECT_EQ(child.next_command(), R"({"a":"x","b":[1,2]})");

        // Takes the only slot. Nobody reads the queue, so the next dispatch waits out the 50 ms of
        // queue_send and gives up.
        ASSERT_TRUE(dispatch_gateway_frame(state, Json::object()));
        EXPECT_EQ(dispatch_gateway_frame(state, Json::object()).error(), "local Gateway command queue timed out");
        EXPECT_EQ(child.next_command(), "{}") << "the refused frame left nothing behind";
        EXPECT_EQ(child.next_command(), std::nullopt);

        // The byte 0xff is not valid UTF-8, so serialising throws. The dispatcher has to turn that
        // into an error result, and it must do so before anything is queued. Only non-emptiness is
        // checked because the wording belongs to the JSON library.
        EXPECT_FALSE(dispatch_gateway_frame(state, Json("\xff")).error().empty()) << "the serialiser's own text";
        EXPECT_EQ(child.next_command(), std::nullopt);
    }
    // The run ended after a sender was cloned: the receiver is gone.
    EXPECT_EQ(dispatch_gateway_frame(state, Json::object()).error(),
              "local Gateway command channel closed: channel closed");
}

TEST(DispatchTemplateExecutionResult, GoesOnlyToTheChildThatAskedKeepingTheFramesKeyOrder)
{
    GatewayRuntimeState state(short_timings());
    // OrderedJson keeps z before a inside data. A detour through Json would sort them to a, z and
    // break the last expectation.
    OrderedJson const frame = OrderedJson::parse(R"({"data":{"z":1,"a":2},"name":"n","ok":true})");
    EXPECT_EQ(dispatch_template_execution_result(state, 7, frame).error(), "local Gateway command channel is not ready");
    RunningChild child(state);
    // The command sender exists now, so the check moves on to which process is ready, and so far
    // none has been marked.
    EXPECT_EQ(dispatch_template_execution_result(state, 7, frame).error(), "template execution process changed")
        << "no child is ready";
    // A result meant for process 7 must not reach process 8, even though the queue would take it.
    // The refusal leaves the queue empty.
    state.mark_ready(8, "node", "gateway.js");
    EXPECT_EQ(dispatch_template_execution_result(state, 7, frame).error(), "template execution process changed");
    EXPECT_EQ(child.next_command(), std::nullopt);
    state.mark_ready(7, "node", "gateway.js");
    ASSERT_TRUE(dispatch_template_execution_result(state, 7, frame));
    EXPECT_EQ(child.next_command(), R"({"data":{"z":1,"a":2},"name":"n","ok":true})");
}

TEST(DispatchGatewaySendFrame, AcceptanceThatArrivesBeforeTheDispatchReturnsIsSeen)
{
    GatewayRuntimeState state(short_timings());
    RunningChild child(state);
    // Resolving right after registration, before the frame is even queued, must not be missed.
    std::jthread gateway([&] {
        // resolve returns false until a waiter is registered under this id, so the loop succeeds
        // at the first possible moment. Nobody reads the command queue here, which shows that
        // acceptance does not depend on the frame being taken out. The thread is declared after
        // state and child, so it is joined before they are destroyed.
        while (!state.send_acceptance_registry().resolve("cmd_early", {}))
            std::this_thread::yield();
    });
    EXPECT_TRUE(dispatch_gateway_send_frame(state, frame_with_id("cmd_early"), "cmd_early"));
}

TEST(DispatchGatewaySendFrame, FailuresAndTheRestartsTheyAskFor)
{
    enum class Gateway { Silent, Resolves, DropsTheWaiter };
    struct Row {
        char const* name;
        Gateway gateway;
        // Must be set for each Resolves row, since the Gateway thread dereferences it. The other
        // two rows leave it empty and expect a code that the dispatcher makes up itself.
        std::optional<GatewaySendFailure> outcome;
        char const* code;
        bool retryable;
    };
    // The retryable column also decides the restart: the checks below expect a restart request
    // exactly when it is true.
    Row const rows[] = {
        {"silence times out, no restart", Gateway::Silent, std::nullopt, "runtime-gateway.send.acceptance_timeout",
         false},
        {"rejection is terminal", Gateway::Resolves, GatewaySendFailure::terminal("gw.rejected", "no"), "gw.rejected",
         false},
        {"a run ending restarts", Gateway::Resolves,
         GatewaySendFailure::retryable_failure("runtime-gateway.send.process_restarting", "stopped"),
         "runtime-gateway.send.process_restarting", true},
        {"a closed channel restarts", Gateway::DropsTheWaiter, std::nullopt, "runtime-gateway.send.channel_closed",
         true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a fresh state, because a restart withdraws the command sender and changes
        // the status.
        GatewayRuntimeState state(short_timings());
        RunningChild child(state);
        // Plays the Gateway once the frame is queued.
        std::jthread gateway([&] {
            if (row.gateway == Gateway::Silent)
                return;
            // Taking the frame out proves that it was queued. The waiter is registered before
            // queuing, so the single resolve below must find it without a retry loop.
            while (!child.next_command())
                std::this_thread::yield();
            // Drops the waiter without an outcome. The blocked dispatch must report this as a
            // closed channel at once and not as an acceptance timeout.
            if (row.gateway == Gateway::DropsTheWaiter)
                return state.cancel_send_acceptance("cmd_1");
            EXPECT_TRUE(state.send_acceptance_registry().resolve("cmd_1", std::unexpected(*row.outcome)));
        });
        // Blocks until the Gateway thread acts or, in the silent row, until the 100 ms of
        // send_acceptance have passed.
        auto result = dispatch_gateway_send_frame(state, frame_with_id("cmd_1"), "cmd_1");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, row.code);
        EXPECT_EQ(result.error().retryable, row.retryable);
        if (row.outcome) {
            EXPECT_EQ(result.error().message, row.outcome->message);
        }

        // The restart request carries the failure's message as its reason. With a final failure
        // the restart queue stays empty.
        EXPECT_EQ(child.next_restart(), row.retryable ? std::optional(result.error().message) : std::nullopt);
        EXPECT_EQ(state.snapshot().status == "restarting", row.retryable);
        EXPECT_EQ(state.command_tx().has_value(), !row.retryable) << "a restart withdraws the command sender";
        EXPECT_FALSE(state.send_acceptance_registry().resolve("cmd_1", {})) << "no waiter outlives its call";
    }
}

TEST(DispatchGatewaySendFrame, NoChildFailsAtOnceAndAFullQueueDoesNotRestart)
{
    GatewayRuntimeState state(short_timings());
    // This failure is retryable and so asks for a restart, but without a child there is no restart
    // sender to take the request.
    auto none = dispatch_gateway_send_frame(state, frame_with_id("cmd_1"), "cmd_1");
    EXPECT_EQ(none.error(), (GatewaySendFailure{"runtime-gateway.send.channel_unavailable",
                                                "local Gateway command channel is not ready", true}));
    EXPECT_EQ(state.snapshot().status, "initializing") << "a restart request without a run changes nothing";

    RunningChild child(state, 1);
    // Fills the single slot, so both dispatches below run into the queue timeout.
    ASSERT_TRUE(dispatch_gateway_frame(state, Json::object()));
    auto full = dispatch_gateway_send_frame(state, frame_with_id("cmd_2"), "cmd_2");
    EXPECT_EQ(full.error(), (GatewaySendFailure{"runtime-gateway.send.queue_timeout",
                                                "local Gateway command queue timed out", false}));
    EXPECT_EQ(child.next_restart(), std::nullopt);
    // Same full queue and same text as the send above, but here the failure is retryable. The
    // restart queue must stay empty all the same.
    auto identity = dispatch_gateway_control_frame(state, frame_with_id("cmd_3"), "cmd_3");
    EXPECT_EQ(identity.error(), (GatewaySendFailure{"runtime-gateway.identity.queue_timeout",
                                                    "local Gateway command queue timed out", true}));
    EXPECT_EQ(child.next_restart(), std::nullopt) << "an identity commit never restarts";
    // The waiters were registered before queuing failed. A false result shows that both were
    // removed on that path too.
    EXPECT_FALSE(state.send_acceptance_registry().resolve("cmd_2", {}));
    EXPECT_FALSE(state.send_acceptance_registry().resolve("cmd_3", {}));
}

TEST(DispatchGatewayControlFrame, OutcomesUnderTheIdentityCodes)
{
    struct Row {
        char const* name;
        std::optional<GatewaySendFailure> gateway_outcome;
        // Separates the two rows that have no gateway_outcome: with true the Gateway accepts, with
        // false it stays silent.
        bool accept = false;
        char const* code = "";
        bool retryable = false;
    };
    // A failure under the send prefix is renamed for the caller, so
    // runtime-gateway.send.superseded arrives as runtime-gateway.identity.superseded. A code from
    // the Gateway itself, such as gw.nope, passes through unchanged.
    Row const rows[] = {
        {"accepted", std::nullopt, true},
        {"silence", std::nullopt, false, "runtime-gateway.identity.acceptance_timeout", true},
        {"superseded", GatewaySendFailure::retryable_failure("runtime-gateway.send.superseded", "s"), false,
         "runtime-gateway.identity.superseded", true},
        {"rejected", GatewaySendFailure::terminal("gw.nope", "n"), false, "gw.nope", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        GatewayRuntimeState state(short_timings());
        RunningChild child(state);
        std::jthread gateway([&] {
            if (!row.accept && !row.gateway_outcome)
                return;
            // Default construction holds the success value, so this is an acceptance unless the
            // row supplies a failure.
            send_acceptance::AcceptanceOutcome outcome;
            if (row.gateway_outcome)
                outcome = std::unexpected(*row.gateway_outcome);
            while (!state.send_acceptance_registry().resolve("cmd_id", outcome))
                std::this_thread::yield();
        });
        auto result = dispatch_gateway_control_frame(state, frame_with_id("cmd_id"), "cmd_id");
        EXPECT_EQ(result.has_value(), row.accept);
        if (!result) {
            EXPECT_EQ(result.error().code, row.code);
            EXPECT_EQ(result.error().retryable, row.retryable);
        }
        // Holds for the retryable rows as well, unlike a turn send, where a retryable failure
        // restarts the child.
        EXPECT_EQ(child.next_restart(), std::nullopt);
        EXPECT_EQ(state.snapshot().status, "initializing");
    }
}
