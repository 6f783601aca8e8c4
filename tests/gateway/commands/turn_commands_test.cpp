// The turn commands over an in-memory command queue where a test thread plays the Gateway: the steer wait in the
// shared managed-skill registry (its outcomes, a broken lock, and no entry left after any of them, a late reply
// included), the turn-state query across a Gateway restart, and the screen of the computer-use bridges' params.
#include "core/command_state/pending_response_registries.h"
#include "support/answer_value.h"
#include "gateway/commands/legacy_bridges.h"
#include "gateway/commands/steer.h"
#include "gateway/commands/turn_recovery.h"
#include "gateway/runtime/reply_resolution.h"
#include "gateway/runtime/runtime_state.h"

#include "gateway/commands/in_memory_gateway.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace gateway_commands;
using namespace gateway_runtime;
using namespace std::chrono_literals;
using gateway_commands_test::FakeChild;
using gateway_commands_test::LONG_WAIT;
using gateway_commands_test::SHORT_WAIT;
using gateway_commands_test::frame_for;

namespace {


// What the command answered, as JSON: {"ok": value} or {"error": text}.
Json answered_json(CommandResult const& result)
{
    // Parsing the answer text back into JSON makes the rows compare by value, so spacing in the
    // text cannot matter.
    if (result)
        return Json{{"ok", Json::parse(answer_text(*result))}};
    return Json{{"error", result.error().value()}};
}

// Builds the same shape as the error branch of answered_json, so the two can be compared directly.
Json failure(char const* text) { return Json{{"error", text}}; }

} // namespace

TEST(Steer, AnswersTheRoutedReplyAndLeavesNoEntryBehind)
{
    struct Row {
        char const* name;
        std::optional<Json> reply; // none: the Gateway stays silent
        // An upper bound for the answered rows, hence LONG_WAIT there. The silent row has to sit
        // it out, hence SHORT_WAIT.
        std::chrono::milliseconds wait;
        Json expected;
    };
    // Error texts are "managed_skill.error.", the code, "::" and the message: turn.not_running
    // with "no turn" gives "managed_skill.error.turn.not_running::no turn". The failed result
    // carries an empty error object and gets a default code and message instead. A success without
    // data answers null, not an error.
    Row const rows[] = {
        {"data", Json::parse(R"({"type":"result","payload":{"ok":true,"data":{"steered":true}}})"), LONG_WAIT,
         Json::parse(R"({"ok":{"steered":true}})")},
        {"no data", Json::parse(R"({"type":"result","payload":{"ok":true}})"), LONG_WAIT, Json{{"ok", nullptr}}},
        {"error frame", Json::parse(R"({"type":"error","error":{"code":"turn.not_running","message":"no turn"}})"),
         LONG_WAIT, Json{{"error", "managed_skill.error.turn.not_running::no turn"}}},
        {"failed result", Json::parse(R"({"type":"result","payload":{"ok":false,"error":{}}})"), LONG_WAIT,
         Json{{"error", "managed_skill.error.gateway.managed_skill.failed::Gateway managed skill command failed"}}},
        {"silence", std::nullopt, SHORT_WAIT, Json{{"error", "steer.response_timeout"}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        GatewayRuntimeState state{GatewayRuntimeTimings{.queue_send = 50ms}};
        std::mutex mutex;
        // Written by the child's callback and read by the test body, so both sides take the mutex.
        // It is declared outside the inner block because the callback holds it by reference and
        // must not outlive it.
        std::string seen_id;
        CommandResult result;
        {
            FakeChild child(state);
            child.answer_with([&](std::string const& command_id) {
                {
                    std::lock_guard lock(mutex);
                    seen_id = command_id;
                }
                // The id is noted before this return, so the silent row can also be checked for a
                // left entry.
                if (!row.reply)
                    return;
                // A copy, because the rows are const and the command id exists only once the
                // command was sent. That id is what leads the reply to the waiting call.
                Json reply = *row.reply;
                reply["commandId"] = command_id;
                resolve_gateway_managed_skill_response(reply);
            });
            // The blanks around "chat" are deliberate: a padded mode must still be accepted.
            result = steer_turn(state, "go left", " chat ", std::nullopt, row.wait);
        }
        EXPECT_EQ(answered_json(result), row.expected);
        std::lock_guard lock(mutex);
        // Also shows that the callback ran. With an empty id the registry checks below would pass
        // without proving anything.
        EXPECT_TRUE(seen_id.starts_with("cmd_desktop_steer_")) << seen_id;
        EXPECT_FALSE(command_state::pending_managed_skill_response_state().contains(seen_id));
        // A reply after the wait finds nobody and is dropped.
        resolve_gateway_managed_skill_response(
            Json{{"type", "result"}, {"commandId", seen_id}, {"payload", {{"ok", true}}}});
        EXPECT_FALSE(command_state::pending_managed_skill_response_state().contains(seen_id));
    }
}

TEST(Steer, ADispatchFailureAnswersItsTextAndAModeRefusalSendsNothing)
{
    // No child is attached yet, so "code" gets past the mode check and fails on the missing
    // channel.
    GatewayRuntimeState state;
    EXPECT_EQ(answered_json(steer_turn(state, "m", "code", std::nullopt, SHORT_WAIT)),
              failure("local Gateway command channel is not ready"));

    // With a channel in place the refusal can only come from the mode, and an empty queue
    // afterwards shows that nothing was sent.
    FakeChild child(state);
    EXPECT_EQ(answered_json(steer_turn(state, "m", " cua ", std::nullopt, SHORT_WAIT)),
              failure("Gateway steer adapter does not support CUA mode; use CUA-specific controls."));
    EXPECT_FALSE(child.next_command());
}

TEST(Steer, ABrokenRegistryLockFailsBeforeAnythingIsSent)
{
    // The poisoned registry is shared by the whole process, so this runs in a child process. The
    // threadsafe style starts the test binary anew for it instead of only forking, which matters
    // once threads are in play.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed expectation in the child process would not reach the parent, so the verdict travels
    // as the exit code: 0 only if the error text matches and no command was queued.
    EXPECT_EXIT(
        {
            GatewayRuntimeState state;
            FakeChild child(state);
            command_state::pending_managed_skill_response_state().poison_for_test();
            bool const ok = answered_json(steer_turn(state, "m", "chat", std::nullopt, SHORT_WAIT)) ==
                                failure("steer.response_lock_failed") &&
                            !child.next_command();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TurnStates, AReplyThatArrivesAfterARestartIsDiscarded)
{
    GatewayRuntimeState state{GatewayRuntimeTimings{.queue_send = 50ms}};
    state.mark_starting(0);
    // Taken before the restart. The id is dereferenced unchecked, so mark_starting has to come
    // first.
    auto const instance = *state.snapshot().runtime_instance_id;
    FakeChild child(state);
    state.mark_ready(7, "node", "gateway.mjs");

    // The next run: its own instance and an open channel of its own.
    auto wakeup = std::make_shared<platform_process::Wakeup>();
    auto next_run = make_channel<std::string>(COMMAND_QUEUE_CAPACITY, wakeup);
    // The restart happens between the sending of the command and its reply. The reply itself is a
    // well-formed success for the right command id, so only the changed instance can cause the
    // refusal.
    child.answer_with([&](std::string const& command_id) {
        state.mark_process_stopped();
        state.mark_starting(1);
        state.set_command_tx(next_run.sender);
        state.mark_ready(8, "node", "gateway.mjs");
        resolve_gateway_workspace_response(Json{{"type", "result"},
                                                {"commandId", command_id},
                                                {"payload", {{"ok", true}, {"data", {{"turns", Json::array()}}}}}});
    });
    // LONG_WAIT keeps a timeout from being the reason for the error.
    EXPECT_EQ(answered_json(session_turn_states(state, "s", {"t1"}, instance, LONG_WAIT)),
              failure("runtime-gateway.turn_recovery.instance_changed"));
}

TEST(LegacyBridges, OnlyUnsafeKeysAtAnyDepthCount)
{
    struct Row {
        char const* params;
        bool unsafe;
    };
    // Keys match by exact spelling, whatever their value: {"authToken":null} counts, {"APIKEY":1}
    // does not. Objects inside nested arrays are searched too, while a plain string such as
    // "screenshot" is a value and never counts.
    Row const rows[] = {
        {R"({})", false},
        {R"({"apiKey":1})", true},
        {R"({"authToken":null})", true},
        {R"({"cloudAuthToken":""})", true},
        {R"({"password":"x"})", true},
        {R"({"rawImage":[]})", true},
        {R"({"rawScreen":{}})", true},
        {R"({"screen":0})", true},
        {R"({"screenshot":false})", true},
        {R"({"a":[{"b":{"screenshot":1}}]})", true},
        {R"({"a":[[{"password":1}]]})", true},
        {R"({"APIKEY":1,"api_key":2,"Screenshot":3,"note":"apiKey"})", false},
        {R"({"list":["password","screen"]})", false},
        {R"(["apiKey"])", false},
        {R"([{"apiKey":1}])", true},
        {R"("screenshot")", false},
        {R"(null)", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.params);
        EXPECT_EQ(contains_cua_unsafe_bridge_key(Json::parse(row.params)), row.unsafe);
    }
}
