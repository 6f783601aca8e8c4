// The session query wait over an in-memory command queue that a test thread plays the Gateway on: replies through
// the runtime's own resolution, the end of a Gateway run, a replaced entry, dispatch failure, time-out with a late
// reply, a broken lock, and no registry entry left after any of them.
#include "core/command_state/pending_response_registries.h"
#include "gateway/commands/session_query_dispatch.h"
#include "gateway/runtime/reply_resolution.h"
#include "gateway/runtime/runtime_state.h"
#include "runtime/reply_slot.h"

#include "gateway/commands/in_memory_gateway.h"

#include <gtest/gtest.h>

#include <optional>

using namespace gateway_commands;
using namespace gateway_runtime;
using command_state::SessionQueryFailure;
using gateway_commands_test::FakeChild;
using gateway_commands_test::LONG_WAIT;
using gateway_commands_test::SHORT_WAIT;
using gateway_commands_test::frame_for;
using namespace std::chrono_literals;

namespace {


SessionQueryFailure const CHANNEL_CLOSED{"runtime-gateway.session_query.channel_closed",
                                         "session query response channel closed", true};

class SessionQueryDispatchTest : public ::testing::Test {
protected:
    static std::string next_id()
    {
        static int counter = 0;
        return "cmd_desktop_session_list_1_" + std::to_string(++counter);
    }
    static bool has_entry(std::string const& id) { return command_state::pending_session_response_state().contains(id); }

    GatewayRuntimeState m_state{GatewayRuntimeTimings{.queue_send = 50ms}};
};

} // namespace

TEST_F(SessionQueryDispatchTest, AnswersWhatTheRoutedReplyOrTheEndOfTheRunBrings)
{
    struct Row {
        char const* name;
        Json reply; // null: the Gateway run ends instead
        SessionQueryOutcome expected;
    };
    Row const rows[] = {
        {"data", Json::parse(R"({"type":"result","payload":{"ok":true,"data":{"sessions":[1]}}})"),
         Json::parse(R"({"sessions":[1]})")},
        {"ok without data", Json::parse(R"({"type":"result","payload":{"ok":true}})"), Json(nullptr)},
        {"ok false", Json::parse(R"({"type":"result","payload":{"ok":false,"error":{"code":"g.x","message":"m"}}})"),
         std::unexpected(SessionQueryFailure{"g.x", "m", false})},
        {"error frame with its own retryable",
         Json::parse(R"({"type":"error","error":{"code":"g.y","message":"busy","retryable":true}})"),
         std::unexpected(SessionQueryFailure{"g.y", "busy", true})},
        {"error frame without code or message", Json::parse(R"({"type":"error"})"),
         std::unexpected(SessionQueryFailure{"gateway.session_query.failed", "Gateway session query failed", false})},
        {"the Gateway run ends", Json(nullptr), std::unexpected(CHANNEL_CLOSED)},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const id = next_id();
        {
            FakeChild child(m_state);
            child.answer_with([&](std::string const& command_id) {
                if (row.reply.is_null())
                    return command_state::fail_all_pending_responses();
                Json reply = row.reply;
                reply["commandId"] = command_id;
                resolve_gateway_session_response(reply);
            });
            EXPECT_EQ(dispatch_session_query(m_state, id, frame_for(id), LONG_WAIT), row.expected);
        }
        EXPECT_FALSE(has_entry(id));
    }
}

TEST_F(SessionQueryDispatchTest, ASecondInsertUnderTheSameIdentifierClosesTheFirstWaiter)
{
    auto const id = next_id();
    FakeChild child(m_state);
    std::optional<runtime::ReplyReceiver<command_state::SessionResponse>> second_waiter;
    child.answer_with([&](std::string const& command_id) {
        auto [sender, receiver] = runtime::make_reply_slot<command_state::SessionResponse>();
        second_waiter.emplace(std::move(receiver));
        ASSERT_TRUE(command_state::pending_session_response_state().insert(command_id, std::move(sender)));
    });
    EXPECT_EQ(dispatch_session_query(m_state, id, frame_for(id), LONG_WAIT), std::unexpected(CHANNEL_CLOSED));
    EXPECT_FALSE(has_entry(id)) << "the first waiter's removal also takes the entry that replaced it";
}

TEST_F(SessionQueryDispatchTest, ADispatchFailureAnswersItsTextAtOnceAndLeavesNoEntry)
{
    auto const id = next_id();
    auto const began = std::chrono::steady_clock::now();
    EXPECT_EQ(dispatch_session_query(m_state, id, frame_for(id), LONG_WAIT),
              std::unexpected(SessionQueryFailure{"runtime-gateway.session_query.dispatch_failed",
                                                  "local Gateway command channel is not ready", true}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_FALSE(has_entry(id));
}

TEST_F(SessionQueryDispatchTest, ATimeOutDropsTheEntrySoALateReplyReachesNobody)
{
    auto const id = next_id();
    FakeChild child(m_state);
    auto const began = std::chrono::steady_clock::now();
    EXPECT_EQ(dispatch_session_query(m_state, id, frame_for(id), SHORT_WAIT),
              std::unexpected(SessionQueryFailure{"runtime-gateway.session_query.timeout",
                                                  "timed out after 30 seconds waiting for session query response",
                                                  true}));
    EXPECT_GE(std::chrono::steady_clock::now() - began, SHORT_WAIT);
    EXPECT_TRUE(child.next_command()) << "the frame was queued before the wait";
    EXPECT_FALSE(has_entry(id));
    resolve_gateway_session_response(Json{{"type", "result"}, {"commandId", id}, {"payload", {{"ok", true}}}});
    EXPECT_FALSE(has_entry(id));
    clear_pending_session_response(id); // nothing left to clear
}

// NB: Poisoning is permanent, so it happens in a fresh child process.
TEST_F(SessionQueryDispatchTest, ABrokenLockFailsBeforeAnythingIsQueued)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FakeChild child(m_state);
            command_state::pending_session_response_state().poison_for_test();
            auto const id = next_id();
            auto outcome = dispatch_session_query(m_state, id, frame_for(id), LONG_WAIT);
            clear_pending_session_response(id);
            bool const ok = outcome == std::unexpected(SessionQueryFailure{
                                           "runtime-gateway.session_query.state_unavailable",
                                           "failed to acquire session response lock", true}) &&
                            !child.next_command();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
