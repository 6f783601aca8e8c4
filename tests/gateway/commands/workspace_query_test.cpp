// The workspace query and the git-branch wait over an in-memory command queue that a test thread plays the Gateway
// on: replies through the runtime's own resolution, dispatch failure, replaced entry, time-out, late reply, broken
// lock, and no registry entry left after any of them.
#include "core/command_state/pending_response_registries.h"
#include "gateway/commands/git_commands.h"
#include "gateway/commands/workspace_query.h"
#include "gateway/runtime/channel.h"
#include "gateway/runtime/reply_resolution.h"
#include "gateway/runtime/runtime_state.h"
#include "runtime/reply_slot.h"

#include "gateway/commands/in_memory_gateway.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

using namespace gateway_commands;
using namespace gateway_runtime;
using gateway_commands_test::FakeChild;
using gateway_commands_test::LONG_WAIT;
using gateway_commands_test::SHORT_WAIT;
using gateway_commands_test::frame_for;
using namespace std::chrono_literals;

namespace {


// One wait under test: its registry, its dispatch, its texts.
struct Wait {
    char const* name;
    // next_id() puts this in front of the counter, so the first id made by the Workspace row could
    // be "cmd_desktop_workspace_probe_1_1".
    std::string_view id_prefix;
    command_state::PendingTextResponses& (*registry)();
    QueryOutcome (*dispatch)(GatewayRuntimeState&, std::string, Json, std::chrono::milliseconds);
    void (*clear)(std::string_view);
    // Takes a whole reply frame and finds the waiter through the frame's commandId, so a test must
    // write the id into the frame first.
    void (*resolve_frame)(Json const&);
    char const* timed_out;
    char const* channel_closed;
    char const* lock_failure;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(Wait const& row, std::ostream* out) { *out << row.name; }

// Rows are filled by position, and the last three fields are all plain strings, so swapping two of
// them still compiles and only shows up as a failed comparison. Lambdas used here must capture
// nothing, or they no longer convert to the function pointer.
Wait const WAITS[] = {
    {"Workspace", "cmd_desktop_workspace_probe_1_", command_state::pending_workspace_response_state,
     [](GatewayRuntimeState& state, std::string id, Json frame, std::chrono::milliseconds timeout) {
         return dispatch_workspace_query(state, std::move(id), std::move(frame), timeout);
     },
     clear_pending_workspace_response, resolve_gateway_workspace_response, "timed out waiting for workspace response",
     "workspace response channel closed", "failed to acquire workspace response lock"},
    {"GitBranches", "cmd_desktop_git_branches_1_", command_state::pending_git_branches_response_state,
     dispatch_git_branches_query, clear_pending_git_branches_response, resolve_gateway_git_branches_response,
     "timed out waiting for Git branches", "Git branches response channel closed",
     "failed to acquire git branches response lock"},
};

class WaitTest : public ::testing::TestWithParam<Wait> {
protected:
    std::string next_id() { return std::string(GetParam().id_prefix) + std::to_string(++m_counter); }
    bool has_entry(std::string const& id) { return GetParam().registry().contains(id); }

    GatewayRuntimeState m_state{GatewayRuntimeTimings{.queue_send = 50ms}};

private:
    // Static because GoogleTest builds a new fixture for each test while the registries outlive
    // it; a per-object counter would restart and hand out the same ids again.
    inline static int m_counter = 0;
};

} // namespace

TEST_P(WaitTest, AnswersTheRoutedReplyOrItsErrorText)
{
    struct Row {
        char const* name;
        // Has no commandId yet, since the id is only made when the row runs.
        Json reply;
        QueryOutcome expected;
    };
    // The data row expects just the content of payload.data, {"a":[1]}, without its envelope. For
    // errors the code decides the text: "agent-core.turn_recovery.z" stays in front as "code:
    // message", while "other" is dropped and leaves "m".
    Row const rows[] = {
        {"data", Json::parse(R"({"type":"result","payload":{"ok":true,"data":{"a":[1]}}})"),
         Json::parse(R"({"a":[1]})")},
        {"error with a listed code", Json::parse(R"({"type":"error","error":{"code":"agent-core.turn_recovery.z","message":"m"}})"),
         std::unexpected(std::string("agent-core.turn_recovery.z: m"))},
        {"error with another code", Json::parse(R"({"type":"error","error":{"code":"other","message":"m"}})"),
         std::unexpected(std::string("m"))},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const id = next_id();
        {
            // The inner block ends the child before the registry is checked, and while the row and
            // id its callback works with are still alive.
            FakeChild child(m_state);
            child.answer_with([&](std::string const& command_id) {
                // The row is const, so the id goes into a copy.
                Json reply = row.reply;
                reply["commandId"] = command_id;
                GetParam().resolve_frame(reply);
            });
            EXPECT_EQ(GetParam().dispatch(m_state, id, frame_for(id), LONG_WAIT), row.expected);
        }
        EXPECT_FALSE(has_entry(id));
    }
}

// No FakeChild is created here, so the state has no command channel and dispatch must return the
// error instead of sitting out LONG_WAIT.
TEST_P(WaitTest, ADispatchFailureAnswersItsTextAtOnce)
{
    auto const id = next_id();
    auto const began = std::chrono::steady_clock::now();
    EXPECT_EQ(GetParam().dispatch(m_state, id, frame_for(id), LONG_WAIT),
              std::unexpected(std::string("local Gateway command channel is not ready")));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_FALSE(has_entry(id));
}

TEST_P(WaitTest, AReplacedEntryEndsTheWaitAsAClosedChannel)
{
    auto const id = next_id();
    FakeChild child(m_state);
    // Declared outside the callback so that the second receiver stays alive after the callback
    // returns; only the first waiter's channel closes.
    std::optional<runtime::ReplyReceiver<command_state::TextResponse>> other_waiter;
    child.answer_with([&](std::string const& command_id) {
        auto [sender, receiver] = runtime::make_reply_slot<command_state::TextResponse>();
        other_waiter.emplace(std::move(receiver));
        // Inserting under an id already in use drops the first sender, which wakes the waiting
        // dispatch with the closed-channel text. ASSERT_TRUE needs a callback returning void, and
        // on failure it leaves only the callback.
        ASSERT_TRUE(GetParam().registry().insert(command_id, std::move(sender)));
    });
    EXPECT_EQ(GetParam().dispatch(m_state, id, frame_for(id), LONG_WAIT),
              std::unexpected(std::string(GetParam().channel_closed)));
    // The replacement entry must be gone too: the ending wait clears by id, whoever put the entry
    // there.
    EXPECT_FALSE(has_entry(id));
}

TEST_P(WaitTest, ATimeOutDropsTheEntrySoALateReplyReachesNobody)
{
    auto const id = next_id();
    // The child gets no answer callback, so the frame stays queued and the wait can end only by
    // its time-out.
    FakeChild child(m_state);
    auto const began = std::chrono::steady_clock::now();
    EXPECT_EQ(GetParam().dispatch(m_state, id, frame_for(id), SHORT_WAIT),
              std::unexpected(std::string(GetParam().timed_out)));
    EXPECT_GE(std::chrono::steady_clock::now() - began, SHORT_WAIT);
    EXPECT_TRUE(child.next_command()) << "the frame was queued before the wait";
    EXPECT_FALSE(has_entry(id));
    // With the entry gone, this well-formed reply must find no waiter and must not create an
    // entry.
    GetParam().resolve_frame(Json{{"type", "result"}, {"commandId", id}, {"payload", {{"ok", true}}}});
    EXPECT_FALSE(has_entry(id));
    GetParam().clear(id); // nothing left to clear
}

// NB: Poisoning is permanent, so it happens in a fresh child process.
TEST_P(WaitTest, ABrokenLockFailsBeforeAnythingIsSent)
{
    // This style runs the test binary again for the child process instead of continuing from a
    // bare fork, which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Expectations failing in the child would not reach the parent, so the result travels as the
    // exit code: 0 only if dispatch gave the lock text and no command was queued. The clear call
    // in between must also return normally on the broken lock.
    EXPECT_EXIT(
        {
            FakeChild child(m_state);
            GetParam().registry().poison_for_test();
            auto const id = next_id();
            auto outcome = GetParam().dispatch(m_state, id, frame_for(id), LONG_WAIT);
            GetParam().clear(id);
            bool const ok = outcome == std::unexpected(std::string(GetParam().lock_failure)) && !child.next_command();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The name becomes the test's suffix, as in
// Waits/WaitTest.ABrokenLockFailsBeforeAnythingIsSent/Workspace, so each row's name must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Waits, WaitTest, ::testing::ValuesIn(WAITS),
                         [](auto const& info) { return std::string(info.param.name); });
