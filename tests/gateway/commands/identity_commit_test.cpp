// The identity snapshot commit over an in-memory command queue on which the test plays the Gateway: which
// snapshot is current after each commit (accepted, rejected, silent, no Gateway, stale), and commits that
// overlap, on an identity state of the test's own.
#include "gateway/commands/config_mcp_discovery.h"
#include "gateway/runtime/channel.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/send_acceptance.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

using namespace gateway_commands;
using namespace gateway_runtime;
using namespace std::chrono_literals;
using mcp_editable_config::CloudIdentityCell;
using mcp_editable_config::CloudIdentitySnapshot;
using send_acceptance::GatewaySendFailure;

namespace {

using Commit = std::expected<void, GatewaySendFailure>;

Json snapshot_json(std::uint64_t revision, std::string const& phase = "authenticated")
{
    return Json{{"cloudIdentityRevision", revision},
                {"cloudAuthPhase", phase},
                {"cloudExternalUserId", "u1"},
                {"cloudCompanyId", "c1"}};
}

CloudIdentitySnapshot snapshot(std::uint64_t revision, std::string const& phase = "authenticated")
{
    return CloudIdentitySnapshot{.cloud_identity_revision = revision,
                                 .cloud_auth_phase = phase,
                                 .cloud_external_user_id = "u1",
                                 .cloud_company_id = "c1"};
}

Commit failed(std::string_view code, std::string message, bool retryable)
{
    return std::unexpected(GatewaySendFailure{.code = std::string(code), .message = std::move(message),
                                              .retryable = retryable});
}

Commit stale() { return failed("runtime-gateway.identity.state_invalid", "cloud identity transition is stale", false); }

// The command queue of a running child, published in the test's runtime states as the supervisor does.
class FakeGateway {
public:
    explicit FakeGateway(std::initializer_list<GatewayRuntimeState*> states)
        : m_commands(make_channel<std::string>(COMMAND_QUEUE_CAPACITY, m_wakeup)), m_states(states)
    {
        connect();
    }

    void connect()
    {
        for (auto* state : m_states)
            state->set_command_tx(m_commands.sender);
    }
    void disconnect()
    {
        for (auto* state : m_states)
            state->set_command_tx(std::nullopt);
    }

    // The next queued frame, waiting up to 5 s for it.
    std::optional<Json> take_frame()
    {
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto line = m_commands.receiver.try_receive().item)
                return Json::parse(*line);
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    bool has_queued_frame() { return m_commands.receiver.try_receive().item.has_value(); }

    // Answers the frame as the reply router would hand the Gateway's "result" to its waiter.
    static void answer(GatewayRuntimeState& state, Json const& frame, Json payload)
    {
        Json reply = {{"type", "result"}, {"commandId", frame["commandId"]}, {"payload", std::move(payload)}};
        EXPECT_TRUE(send_acceptance::resolve_send_acceptance_frame(state.send_acceptance_registry(), reply));
    }

private:
    std::shared_ptr<platform_process::Wakeup> m_wakeup = std::make_shared<platform_process::Wakeup>();
    ChannelPair<std::string> m_commands;
    std::vector<GatewayRuntimeState*> m_states;
};

class IdentityCommitTest : public ::testing::Test {
protected:
    std::future<Commit> start(GatewayRuntimeState& state, Json config)
    {
        return std::async(std::launch::async, [this, &state, config = std::move(config)] {
            return commit_config_snapshot(state, config, std::nullopt, m_cell);
        });
    }

    std::expected<CloudIdentitySnapshot, std::string> current()
    {
        return mcp_editable_config::current_cloud_identity_snapshot(m_cell);
    }

    CloudIdentityCell m_cell;
    GatewayRuntimeState m_patient{GatewayRuntimeTimings{.queue_send = 50ms, .identity_acceptance = 10s}};
    GatewayRuntimeState m_hasty{GatewayRuntimeTimings{.queue_send = 50ms, .identity_acceptance = 100ms}};
    FakeGateway m_gateway{&m_patient, &m_hasty};
};

std::expected<CloudIdentitySnapshot, std::string> const NOT_READY =
    std::unexpected(std::string("Current identity is not ready for MCP configuration editing."));

} // namespace

TEST_F(IdentityCommitTest, TheSnapshotIsCurrentOnlyOnceTheGatewayHasAcceptedIt)
{
    enum class Gateway { Accepts, Rejects, RejectsWithoutCode, Silent, Absent, NotAsked };
    struct Step {
        char const* name;
        Json config;
        Gateway gateway;
        Commit expected;
        std::expected<CloudIdentitySnapshot, std::string> current;
        // While the Gateway holds the frame; re-sending the current snapshot begins nothing, so it stays current.
        std::expected<CloudIdentitySnapshot, std::string> while_waiting = NOT_READY;
    };
    Step const steps[] = {
        {"first snapshot", snapshot_json(1), Gateway::Accepts, {}, snapshot(1)},
        {"same revision, other phase", snapshot_json(1, "signed_out"), Gateway::NotAsked, stale(), snapshot(1)},
        {"current one again", snapshot_json(1), Gateway::Accepts, {}, snapshot(1), snapshot(1)},
        {"rejected with a send code", snapshot_json(2), Gateway::Rejects,
         failed("runtime-gateway.identity.x", "refused", false), NOT_READY},
        {"lower than the unconfirmed one", snapshot_json(1), Gateway::NotAsked, stale(), NOT_READY},
        {"rejected one sent again", snapshot_json(2), Gateway::Accepts, {}, snapshot(2)},
        {"rejected without a code", snapshot_json(3), Gateway::RejectsWithoutCode,
         failed("runtime-gateway.identity.command_failed", "Runtime Gateway rejected the send command.", false),
         NOT_READY},
        {"timed-out one's successor", snapshot_json(4), Gateway::Silent,
         failed("runtime-gateway.identity.acceptance_timeout",
                "Runtime Gateway did not commit the identity snapshot before the deadline.", true),
         NOT_READY},
        {"timed-out one sent again", snapshot_json(4), Gateway::Accepts, {}, snapshot(4)},
        {"no Gateway", snapshot_json(5), Gateway::Absent,
         failed("runtime-gateway.identity.channel_unavailable", "local Gateway command channel is not ready", true),
         NOT_READY},
        {"equal revision to the unconfirmed one, other phase", snapshot_json(5, "signed_out"), Gateway::Accepts, {},
         snapshot(5, "signed_out")},
        {"older than the current one", snapshot_json(4), Gateway::NotAsked, stale(), snapshot(5, "signed_out")},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.gateway == Gateway::Absent)
            m_gateway.disconnect();
        auto& state = step.gateway == Gateway::Silent ? m_hasty : m_patient;
        auto commit = start(state, step.config);
        switch (step.gateway) {
        case Gateway::Accepts:
        case Gateway::Rejects:
        case Gateway::RejectsWithoutCode: {
            auto frame = m_gateway.take_frame();
            ASSERT_TRUE(frame);
            EXPECT_TRUE((*frame)["commandId"].get<std::string>().starts_with("cmd_desktop_config_snapshot_"));
            EXPECT_EQ((*frame)["payload"]["params"]["config"], step.config);
            EXPECT_EQ(current(), step.while_waiting) << "the identity changes only once the Gateway has accepted it";
            Json payload = step.gateway == Gateway::Accepts ? Json{{"ok", true}}
                           : step.gateway == Gateway::Rejects
                               ? Json{{"ok", false}, {"error", {{"code", "runtime-gateway.send.x"}, {"message", "refused"}}}}
                               : Json{{"ok", false}};
            FakeGateway::answer(state, *frame, std::move(payload));
            break;
        }
        case Gateway::Silent:
            EXPECT_TRUE(m_gateway.take_frame());
            break;
        case Gateway::Absent:
        case Gateway::NotAsked:
            break;
        }
        EXPECT_EQ(commit.get(), step.expected);
        EXPECT_EQ(current(), step.current);
        EXPECT_FALSE(m_gateway.has_queued_frame());
        if (step.gateway == Gateway::Absent)
            m_gateway.connect();
    }
}

TEST_F(IdentityCommitTest, AHigherRevisionBegunWhileTheFirstWaitsWins)
{
    auto first = start(m_patient, snapshot_json(10));
    auto first_frame = m_gateway.take_frame();
    ASSERT_TRUE(first_frame);
    auto second = start(m_patient, snapshot_json(11));
    auto second_frame = m_gateway.take_frame();
    ASSERT_TRUE(second_frame);

    FakeGateway::answer(m_patient, *first_frame, {{"ok", true}});
    EXPECT_EQ(first.get(), failed("runtime-gateway.identity.state_invalid",
                                  "cloud identity transition confirmation does not match", false));
    EXPECT_EQ(current(), NOT_READY);
    FakeGateway::answer(m_patient, *second_frame, {{"ok", true}});
    EXPECT_EQ(second.get(), Commit{});
    EXPECT_EQ(current(), snapshot(11));
}

TEST_F(IdentityCommitTest, AFirstCommitThatFailsLeavesTheNewerPendingOneToDecide)
{
    auto first = start(m_hasty, snapshot_json(20));
    ASSERT_TRUE(m_gateway.take_frame());
    auto second = start(m_patient, snapshot_json(21));
    auto second_frame = m_gateway.take_frame();
    ASSERT_TRUE(second_frame);
    EXPECT_EQ(first.get().error().code, "runtime-gateway.identity.acceptance_timeout");
    EXPECT_EQ(current(), NOT_READY);
    FakeGateway::answer(m_patient, *second_frame, {{"ok", true}});
    EXPECT_EQ(second.get(), Commit{});
    EXPECT_EQ(current(), snapshot(21));
}

TEST_F(IdentityCommitTest, EqualSnapshotsInFlightBothSucceedAndADifferentOneIsStale)
{
    auto first = start(m_patient, snapshot_json(30));
    auto first_frame = m_gateway.take_frame();
    ASSERT_TRUE(first_frame);
    EXPECT_EQ(commit_config_snapshot(m_patient, snapshot_json(30, "other"), std::nullopt, m_cell), stale());
    EXPECT_FALSE(m_gateway.has_queued_frame());
    auto second = start(m_patient, snapshot_json(30));
    auto second_frame = m_gateway.take_frame();
    ASSERT_TRUE(second_frame);

    FakeGateway::answer(m_patient, *first_frame, {{"ok", true}});
    EXPECT_EQ(first.get(), Commit{});
    EXPECT_EQ(current(), snapshot(30));
    FakeGateway::answer(m_patient, *second_frame, {{"ok", true}});
    EXPECT_EQ(second.get(), Commit{});
    EXPECT_EQ(current(), snapshot(30));
}
