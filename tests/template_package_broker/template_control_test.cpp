// Control requests against an in-process Gateway port: the command queue of a running child that the test reads,
// and replies fed to the frame router as the child's stdout would.
#include "template_package_broker/gateway_link/template_control.h"

#include "gateway/runtime/channel.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/runtime_state.h"
#include "runtime/timer_service.h"
#include "template_package_broker/foundation/broker_foundation.h"

#include "../support/wait_until.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace broker = template_package_broker;
using namespace std::chrono_literals;
using ControlOutcome = std::expected<Json, std::string>;

// The process number of the child marked ready. A reply under any other number, such as TC_PID +
// 1, counts as coming from another child.
constexpr std::uint32_t TC_PID = 5151;
// The one answer for several causes: no Gateway, no running child, a full queue, a passed limit, a
// lost stream, or a reply that carries no usable error code.
constexpr auto TC_RECOVERY = "template.package.maintenance_recovery_required";

// The test plays the child. request() blocks on a thread of its own, next_frame() takes what it
// queued, and reply() sends an answer under the identifier read from that frame.
class TemplateControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gateway_runtime::GatewayRuntimeTimings timings;
        timings.queue_send = 1ms; // a full queue fails at once
        m_state = std::make_unique<gateway_runtime::GatewayRuntimeState>(timings);
        gateway_runtime::GatewayControlHandlers handlers;
        // The handlers link the Gateway state to the broker's waiting requests, so they are
        // installed before a test can send a reply.
        broker::install_template_control_handlers(handlers);
        m_state->set_control_handlers(std::move(handlers));
        m_app = gateway_runtime::GatewayApp { .shell = nullptr, .state = m_state.get() };
    }
    // The waiters are counted for the whole process and not per fixture, so one left behind would
    // distort the counts of the next test.
    void TearDown() override { EXPECT_EQ(broker::gateway_link::maintenance_waiters::waiting_count(), 0U); }

    // Publishes the queues of a running child, as the supervisor does after the handshake.
    void start_child()
    {
        // The sender is published before the child is marked ready, so a ready child already has a
        // queue to write to.
        m_commands.emplace(gateway_runtime::make_channel<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY, m_wakeup));
        m_state->set_command_tx(m_commands->sender);
        m_state->mark_ready(TC_PID, "node", "gateway.js");
    }

    // The 20 seconds are a generous ceiling for tests that answer themselves; a test about the
    // limit passes its own.
    [[nodiscard]] broker::TemplateControlPort port(std::chrono::milliseconds limit = 20s)
    {
        return { m_state.get(), &m_timers, limit };
    }

    // The call blocks until it is answered or fails, so it needs another thread while the test
    // replies. The name and the parameters are moved into the task because the caller's
    // temporaries may be gone before it runs. A future from std::async waits in its destructor, so
    // the fixture outlives the request even if a test leaves early.
    std::future<ControlOutcome> request(std::string name, Json params, std::chrono::milliseconds limit = 20s)
    {
        return std::async(std::launch::async, [this, name = std::move(name), params = std::move(params), limit] {
            return broker::request_template_control(port(limit), name, params);
        });
    }

    // The next frame the backend queued for the child.
    [[nodiscard]] Json next_frame()
    {
        std::optional<std::string> line;
        // Receiving takes the line off the queue, so the condition stores it as it polls; checking
        // first and receiving later would need a second call.
        EXPECT_TRUE(test_support::wait_until([&] { return (line = m_commands->receiver.try_receive().item).has_value(); }));
        return line ? Json::parse(*line) : Json();
    }

    // The caller gives just the outcome, and the envelope is filled in here. The requestId picks
    // the waiting request and pid says which child is speaking.
    void reply(std::string const& request_id, Json body, std::uint32_t pid = TC_PID)
    {
        body["type"] = "control";
        body["name"] = "template.maintenance.result";
        body["requestId"] = request_id;
        gateway_runtime::emit_gateway_observed_frame(m_app, pid, std::move(body));
    }

    runtime::TimerService m_timers;
    std::unique_ptr<gateway_runtime::GatewayRuntimeState> m_state;
    // Keeps a plain pointer into m_state, which is declared earlier and so is destroyed later.
    gateway_runtime::GatewayApp m_app;
    std::shared_ptr<platform_process::Wakeup> m_wakeup = std::make_shared<platform_process::Wakeup>();
    // Empty until a test starts a child, so without that step no command queue has been published.
    std::optional<gateway_runtime::ChannelPair<std::string>> m_commands;
};

TEST_F(TemplateControlTest, WithoutAGatewayTheRequestFailsAtOnceAndLeavesNoWaiter)
{
    // The first call has no Gateway state at all.
    EXPECT_EQ(broker::request_template_control({ nullptr, &m_timers }, "template.maintenance.list", Json::object()),
        ControlOutcome(std::unexpected(TC_RECOVERY)));
    EXPECT_EQ(broker::request_template_control(port(), "template.maintenance.list", Json::object()),
        ControlOutcome(std::unexpected(TC_RECOVERY))); // registered, but no child runs
    EXPECT_EQ(broker::gateway_link::maintenance_waiters::waiting_count(), 0U);
}

TEST_F(TemplateControlTest, TheFrameCarriesNameParamsAndAFreshIdentifierAndTheReplyValueComesBack)
{
    start_child();
    Json const params { { "operation", "delete" }, { "operationId", "maint_1" }, { "templateId", "alpha" },
        { "templateInstanceId", "tinst_1" } };
    auto pending = request("template.maintenance.begin", params);
    // The identifier is made inside the request, so the frame has to be read before a reply can be
    // addressed.
    auto const frame = next_frame();
    auto const id = frame.value("requestId", "");
    EXPECT_TRUE(broker::is_opaque_ref("native_template_maintenance", id)) << id;
    // The whole text is compared, so an extra or missing field fails as well. The identifier
    // differs from run to run and is spliced in after its form was checked.
    EXPECT_EQ(frame.dump(),
        R"({"name":"template.maintenance.begin","params":{"operation":"delete","operationId":"maint_1",)"
        R"("templateId":"alpha","templateInstanceId":"tinst_1"},"requestId":")"
            + id + R"(","type":"control"})");
    reply(id, { { "ok", true }, { "result", { { "state", "active" } } } });
    EXPECT_EQ(pending.get(), ControlOutcome(Json { { "state", "active" } }));

    auto empty = request("template.maintenance.list", Json::object());
    auto const second = next_frame()["requestId"].get<std::string>();
    EXPECT_NE(second, id);
    reply(second, { { "ok", true } });
    // A success without a result gives a null value and not an error.
    EXPECT_EQ(empty.get(), ControlOutcome(Json(nullptr)));
}

TEST_F(TemplateControlTest, RepliesAnsweredInReverseReachTheirOwnCallers)
{
    start_child();
    auto first = request("template.maintenance.check", { { "n", 1 } });
    auto const first_id = next_frame()["requestId"].get<std::string>();
    // The second request starts after the first frame has been read, so each identifier is known
    // to belong to its own request.
    auto second = request("template.maintenance.check", { { "n", 2 } });
    auto const second_id = next_frame()["requestId"].get<std::string>();
    EXPECT_TRUE(test_support::wait_until([] { return broker::gateway_link::maintenance_waiters::waiting_count() == 2; }));
    // The answers differ, 2 and 1, and come in the opposite order to the questions. Matching by
    // arrival would hand each caller the other's number.
    reply(second_id, { { "ok", true }, { "result", 2 } });
    reply(first_id, { { "ok", true }, { "result", 1 } });
    EXPECT_EQ(second.get(), ControlOutcome(Json(2)));
    EXPECT_EQ(first.get(), ControlOutcome(Json(1)));
}

TEST_F(TemplateControlTest, FailureRepliesArriveAsTheRouterWordsThem)
{
    start_child();
    struct Case {
        Json body;
        std::string expected;
    };
    // An error without a code, and an "ok" that is the text "true" and not a boolean, both become
    // the recovery code. A code on its own passes through, and a message beside it is dropped. The
    // row with details becomes JSON text: 12000 against 10000 appears in a newly worded message,
    // and displayName is left out.
    std::vector<Case> const cases = {
        { { { "ok", false }, { "error", { { "message", "no code" } } } }, TC_RECOVERY },
        { { { "ok", "true" } }, TC_RECOVERY },
        { { { "ok", false }, { "error", { { "code", "template.package.install_conflict" } } } },
            "template.package.install_conflict" },
        { { { "ok", false }, { "error", { { "code", "task_occupied" }, { "message", "busy" } } } }, "task_occupied" },
        // The capacity text stands as the router makes it; naming the skill in it is the skills' rewording.
        { { { "ok", false },
              { "error",
                  { { "code", "template.package.file_count_exceeded" },
                      { "details",
                          { { "object", "fileCount" }, { "actual", 12000 }, { "limit", 10000 },
                              { "displayName", "Skill" } } } } } },
            R"({"code":"template.package.file_count_exceeded","details":{"actual":12000,"limit":10000,)"
            R"("object":"fileCount"},"message":"Template resource fileCount: actual 12000, limit 10000."})" },
    };
    // One child serves all rows. Each frame is taken and answered before the next request starts,
    // so the rows cannot mix.
    for (auto const& [body, expected] : cases) {
        auto pending = request("template.maintenance.finish", Json::object());
        reply(next_frame()["requestId"].get<std::string>(), body);
        EXPECT_EQ(pending.get(), ControlOutcome(std::unexpected(expected))) << body.dump();
    }
}

TEST_F(TemplateControlTest, AReplyFromAnotherChildIsIgnoredAndTheLimitEndsTheWait)
{
    start_child();
    // Kept short because the test sits out the full limit.
    auto pending = request("template.maintenance.begin", Json::object(), 200ms);
    auto const id = next_frame()["requestId"].get<std::string>();
    // The identifier is right and just the process number is wrong. Had the reply been accepted,
    // the result would be "stale" and not an error.
    reply(id, { { "ok", true }, { "result", "stale" } }, TC_PID + 1);
    EXPECT_EQ(pending.get(), ControlOutcome(std::unexpected(TC_RECOVERY)));
    EXPECT_EQ(broker::gateway_link::maintenance_waiters::waiting_count(), 0U);
    reply(id, { { "ok", true } }); // too late: dropped without a trace
}

// The child's stream ended: the requests it was asked fail now, long before their limit, and a later reply under
// their identifiers finds no one.
TEST_F(TemplateControlTest, TheEndOfTheChildsStreamFailsEveryWaitingRequestAtOnce)
{
    start_child();
    // With limits of an hour, an answer that comes promptly cannot be the limit running out.
    auto first = request("template.maintenance.begin", Json::object(), 1h);
    auto second = request("template.maintenance.list", Json::object(), 1h);
    auto const first_id = next_frame()["requestId"].get<std::string>();
    (void)next_frame();
    // Both requests must be waiting before the loss is announced, since the call is meant to fail
    // the ones it finds.
    ASSERT_TRUE(test_support::wait_until([] { return broker::gateway_link::maintenance_waiters::waiting_count() == 2; }));
    // Calls the installed handler directly, in place of a child's stream coming to its end.
    m_state->control_handlers()->control_replies_lost();
    EXPECT_EQ(first.get(), ControlOutcome(std::unexpected(TC_RECOVERY)));
    EXPECT_EQ(second.get(), ControlOutcome(std::unexpected(TC_RECOVERY)));
    reply(first_id, { { "ok", true } }); // no one waits: dropped
}

TEST_F(TemplateControlTest, AFullQueueFailsTheRequestWithoutAWaiterLeft)
{
    // A queue with a single place, used instead of start_child() so that one line is enough to
    // fill it.
    m_commands.emplace(gateway_runtime::make_channel<std::string>(1, m_wakeup));
    m_state->set_command_tx(m_commands->sender);
    m_state->mark_ready(TC_PID, "node", "gateway.js");
    // Takes the only place, and nothing receives it, so the queue stays full for the request.
    ASSERT_TRUE(m_commands->sender.send_for("{}", 0ms));
    // The send gives up after the 1 ms set in SetUp, far below the port's 20 seconds. TearDown
    // then checks that no waiter remains.
    EXPECT_EQ(broker::request_template_control(port(), "template.maintenance.list", Json::object()),
        ControlOutcome(std::unexpected(TC_RECOVERY)));
}

} // namespace
