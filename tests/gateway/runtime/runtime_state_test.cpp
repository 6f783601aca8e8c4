// The Gateway runtime state: the diagnostics record and its phase changes, the process-id slot, the senders of
// the queues, and the queues themselves.
#include "gateway/runtime/channel.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/stream_loop.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace gateway_runtime;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> keys_of(OrderedJson const& record)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : record.items())
        keys.push_back(key);
    return keys;
}

struct Channels {
    std::shared_ptr<platform_process::Wakeup> wakeup = std::make_shared<platform_process::Wakeup>();
    ChannelPair<std::string> commands = make_channel<std::string>(COMMAND_QUEUE_CAPACITY, wakeup);
    ChannelPair<std::string> restarts = make_channel<std::string>(RESTART_QUEUE_CAPACITY, wakeup);
};

// A state with the queues of a running child, as the supervisor leaves it after the handshake.
void publish(GatewayRuntimeState& state, Channels& channels)
{
    state.set_pid(4242);
    state.set_command_tx(std::move(channels.commands.sender));
    state.set_restart_tx(std::move(channels.restarts.sender));
}

} // namespace

TEST(GatewayDiagnostics, AFreshStateSerialisesFifteenKeysInOrder)
{
    auto const before = unix_millis_now();
    GatewayRuntimeState state;
    auto const record = to_ordered_json(state.snapshot());
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"status", "runtimeInstanceId", "pid", "attempt", "disabled", "gatewayPath",
                                        "nodeBinary", "retryDelayMs", "version", "schema", "health", "capability",
                                        "lastError", "lastExitReason", "updatedAtMs"}));
    auto expected = OrderedJson::parse(R"({"status":"initializing","runtimeInstanceId":null,"pid":null,"attempt":0,)"
                                       R"("disabled":false,"gatewayPath":null,"nodeBinary":null,"retryDelayMs":null,)"
                                       R"("version":null,"schema":null,"health":null,"capability":null,)"
                                       R"("lastError":null,"lastExitReason":null})");
    expected["updatedAtMs"] = record["updatedAtMs"];
    EXPECT_EQ(record, expected);
    EXPECT_GE(record["updatedAtMs"].get<std::uint64_t>(), before);
}

TEST(GatewayDiagnostics, InstanceIdentifiersCountUpByOne)
{
    auto const first = next_runtime_instance_id();
    auto const second = next_runtime_instance_id();
    auto const last_number = [](std::string const& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(last_number(second), last_number(first) + 1);
    EXPECT_TRUE(first.starts_with(std::to_string(::getpid()) + "-"));
}

TEST(GatewayDiagnostics, RequireRuntimeInstanceNeedsTheSameIdentifierAndItsOpenChannel)
{
    GatewayRuntimeState state;
    state.mark_starting(0);
    auto const id = *state.snapshot().runtime_instance_id;
    EXPECT_FALSE(state.require_runtime_instance(id)) << "still starting: no channel yet";

    Channels channels;
    publish(state, channels);
    state.mark_ready(7, "node", "/gw/stdio.js");
    EXPECT_TRUE(state.require_runtime_instance(id));
    EXPECT_FALSE(state.require_runtime_instance(""));
    auto const other = state.require_runtime_instance(id + "x");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "runtime-gateway.turn_recovery.instance_changed");

    // A failure that the running child reported leaves its run in place.
    state.mark_unavailable("gateway error frame");
    EXPECT_TRUE(state.require_runtime_instance(id));

    struct Row {
        char const* name;
        std::function<void(GatewayRuntimeState&, Channels&)> change;
    };
    Row const rows[] = {
        {"the stream loop ended: its receiver is gone",
         [](GatewayRuntimeState&, Channels& run) { auto gone = std::move(run.commands.receiver); }},
        {"a send asked for a restart", [](GatewayRuntimeState& s, Channels&) { s.mark_send_restarting("why"); }},
        {"the supervisor restarts", [](GatewayRuntimeState& s, Channels&) { s.mark_restarting(1, 500); }},
        {"the child exited", [](GatewayRuntimeState& s, Channels&) { s.mark_exited(1, "exitCode=1"); }},
        {"the next run started", [](GatewayRuntimeState& s, Channels&) { s.mark_starting(1); }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        GatewayRuntimeState fresh;
        fresh.mark_starting(0);
        auto const fresh_id = *fresh.snapshot().runtime_instance_id;
        Channels run;
        publish(fresh, run);
        fresh.mark_ready(7, "node", "/gw/stdio.js");
        ASSERT_TRUE(fresh.require_runtime_instance(fresh_id));
        row.change(fresh, run);
        EXPECT_FALSE(fresh.require_runtime_instance(fresh_id));
    }
}

TEST(GatewayDiagnostics, PhaseChangesKeepAndClearTheRightFields)
{
    GatewayRuntimeState state;
    Channels channels;
    state.mark_starting(0);
    state.mark_control_plane_data("runtime.version.get", Json{{"version", "1"}});
    state.mark_control_plane_data("capability.list", nullptr);
    publish(state, channels);
    state.mark_ready(4242, "/usr/bin/node", "/gw/stdio.js");

    auto before = state.snapshot();
    state.mark_control_plane_data("unknown.command", Json{{"x", 1}});
    auto after = state.snapshot();
    after.updated_at_ms = before.updated_at_ms;
    EXPECT_EQ(to_ordered_json(after), to_ordered_json(before));

    state.mark_exited(1, "exitCode=0 signal=unsupported");
    auto exited = state.snapshot();
    EXPECT_EQ(exited.status, "exited");
    EXPECT_EQ(exited.pid, std::nullopt);
    EXPECT_EQ(exited.attempt, 1u);
    EXPECT_EQ(exited.version, Json({{"version", "1"}}));
    EXPECT_EQ(exited.capability, Json(nullptr));
    EXPECT_EQ(state.take_pid(), std::nullopt);
    EXPECT_FALSE(state.command_tx());
    EXPECT_FALSE(state.restart_tx());
    EXPECT_TRUE(channels.commands.receiver.try_receive().closed);

    state.mark_failed(2, "boom");
    state.mark_restarting(2, 1000);
    auto restarting = state.snapshot();
    EXPECT_EQ(restarting.status, "restarting");
    EXPECT_EQ(restarting.retry_delay_ms, 1000u);
    EXPECT_EQ(restarting.last_error, "boom");
    EXPECT_EQ(restarting.last_exit_reason, "exitCode=0 signal=unsupported");

    state.mark_starting(2);
    auto starting = state.snapshot();
    EXPECT_EQ(starting.last_error, std::nullopt);
    EXPECT_EQ(starting.last_exit_reason, std::nullopt);
    EXPECT_EQ(starting.retry_delay_ms, std::nullopt);
    EXPECT_EQ(starting.version, Json({{"version", "1"}})); // the next handshake replaces it

    state.mark_disabled();
    EXPECT_EQ(state.snapshot().status, "disabled");
    EXPECT_TRUE(state.snapshot().disabled);
}

TEST(GatewayDiagnostics, UnavailableKeepsTheAttemptAndThePid)
{
    GatewayRuntimeState state;
    state.mark_ready(9, "node", "/gw");
    state.mark_restarting(3, 2000);
    state.mark_unavailable("Gateway stdout emitted invalid JSON after handshake: x");
    auto record = state.snapshot();
    EXPECT_EQ(record.status, "unavailable");
    EXPECT_EQ(record.attempt, 3u);
    EXPECT_EQ(record.pid, 9u);
    EXPECT_EQ(record.retry_delay_ms, std::nullopt);
    EXPECT_EQ(record.last_error, "Gateway stdout emitted invalid JSON after handshake: x");
}

TEST(GatewayRuntimeState, ChangesWithoutARegisteredStateDoNothing)
{
    GatewayApp const app{};
    bool called = false;
    update_gateway_state(app, [&](GatewayRuntimeState&) { called = true; });
    set_gateway_pid(app, 5);
    EXPECT_FALSE(called);
}

TEST(GatewayRuntimeState, TakePidEmptiesTheSlot)
{
    GatewayRuntimeState state;
    GatewayApp const app{.shell = nullptr, .state = &state};
    set_gateway_pid(app, 77);
    EXPECT_EQ(state.take_pid(), 77u);
    EXPECT_EQ(state.take_pid(), std::nullopt);
}

TEST(GatewayRuntimeState, ProcessStoppedWithdrawsBothSendersButKeepsThePid)
{
    GatewayRuntimeState state;
    Channels channels;
    publish(state, channels);
    state.mark_process_stopped();
    EXPECT_FALSE(state.command_tx());
    EXPECT_FALSE(state.restart_tx());
    EXPECT_EQ(state.take_pid(), 4242u);
}

TEST(RequestGatewayRestart, QueuesTheReasonAndWithdrawsTheCommandSender)
{
    GatewayRuntimeState state;
    request_gateway_restart(state, "nobody streams"); // between runs: nothing happens at all
    EXPECT_EQ(state.snapshot().status, "initializing");

    Channels channels;
    publish(state, channels);
    state.mark_ready(4242, "node", "/gw");
    request_gateway_restart(state, "send failed");
    EXPECT_EQ(state.snapshot().status, "restarting");
    EXPECT_EQ(state.snapshot().last_error, "send failed");
    EXPECT_FALSE(state.command_tx());
    EXPECT_TRUE(state.restart_tx());
    EXPECT_EQ(channels.restarts.receiver.try_receive().item, "send failed");
}

TEST(GatewayChannel, TheLastSenderClosesTheQueueAfterItsItemsAndEveryChangeWakesTheReceiver)
{
    auto wakeup = std::make_shared<platform_process::Wakeup>();
    auto const woken = [&] {
        platform_process::WaitItem const items[] = {{.fd = wakeup->fd(), .write = false}};
        auto ready = platform_process::wait_ready(items, 0ms);
        return ready && (*ready)[0];
    };
    auto pair = make_channel<std::string>(4, wakeup);
    auto copy = pair.sender;
    EXPECT_FALSE(woken());
    ASSERT_TRUE(copy.send_for("a", 0ms));
    EXPECT_TRUE(woken());
    wakeup->clear();
    { auto gone = std::move(pair.sender); }
    EXPECT_EQ(pair.receiver.try_receive().item, "a");
    EXPECT_FALSE(pair.receiver.try_receive().closed); // a copy of the sender is still out there

    ASSERT_TRUE(copy.send_for("b", 0ms));
    wakeup->clear();
    { auto last = std::move(copy); }
    EXPECT_TRUE(woken());
    EXPECT_EQ(pair.receiver.try_receive().item, "b");
    EXPECT_TRUE(pair.receiver.try_receive().closed);
}

TEST(GatewayChannel, AFullQueueTimesOutAndAGoneReceiverCloses)
{
    auto wakeup = std::make_shared<platform_process::Wakeup>();
    auto pair = make_channel<std::string>(1, wakeup);
    ASSERT_TRUE(pair.sender.send_for("first", 0ms));
    auto full = pair.sender.send_for("second", 20ms);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), runtime::QueueError::Full);

    auto sender = pair.sender;
    { auto receiver = std::move(pair.receiver); }
    auto closed = sender.send_for("third", 0ms);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), runtime::QueueError::Closed);
}
