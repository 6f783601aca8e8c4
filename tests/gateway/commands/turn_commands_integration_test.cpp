// The turn commands through the real kelvo-invoke against the fake Gateway: what each call answers, and which frame
// (name, command-identifier prefix, params) reached the Gateway's standard input, or that none did. Also the turn
// recovery bound to the running instance, a command's rejection that leaves recovery open, and one real-time run
// of the 15 s workspace wait and of the 30 s steer wait.
#include "gateway/commands/gateway_invoke.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

#include <span>

using namespace gateway_commands_test;

namespace {

// The shared kelvo-invoke fixture, with the running runtime instance and a barrier. `script` is the fake's run as
// JSON text; null: no Gateway at all.
class Backend {
public:
    // `extra_env` as GatewayInvoke takes it (test_support::scaled_wait_env() for the time-out tests).
    explicit Backend(char const* script, std::map<std::string, std::string> const& extra_env = {})
        : m_gateway(script ? Json::parse(script) : Json::object(),
                    script ? GatewayMode::Running : GatewayMode::Disabled, extra_env)
    {
        // The identifier is read once, so every row is compared with the run that was up at
        // construction. With a null script this call is skipped and m_instance stays empty, which
        // leaves "$instance" without a useful value.
        if (script)
            m_instance = m_gateway.call("get_gateway_diagnostics")["ok"]["runtimeInstanceId"].get<std::string>();
    }

    // For the helpers that have no wrapper here, such as last_sent, event_about and
    // any_event_about.
    GatewayInvoke& gateway() { return m_gateway; }
    std::string const& instance() const { return m_instance; }
    // The arguments are taken by value and moved on, so a caller can pass a temporary or keep its
    // own object for a later call.
    Json call(std::string const& command, Json args = Json::object()) { return m_gateway.call(command, std::move(args)); }
    // Returns a fresh vector on each call. Code that waits for a frame must call it again, as the
    // lambda in run_cases does, because a vector already held doesn't grow.
    std::vector<Json> sent(std::string_view name) const { return m_gateway.sent_frames(name); }

    // Returns once the Gateway has read every frame queued before: a query's reply comes after them (the script
    // must let "permission.mode.get" succeed).
    void barrier() { EXPECT_TRUE(m_gateway.call("permission_mode_get").contains("ok")); }

private:
    GatewayInvoke m_gateway;
    // Empty when the Backend was made with a null script.
    std::string m_instance;
};

// An answer line as {"ok": value} or {"error": text}.
Json turn_outcome(Json const& answer)
{
    // Tests for the member and not its value, since a successful call may answer {"ok":null}. The
    // new object holds this one member, so anything else in the answer line stays out of the
    // comparison. The contains test also has to come first because the answer is const, and
    // reading a missing key from a const object isn't allowed.
    if (answer.contains("ok"))
        return Json{{"ok", answer["ok"]}};
    if (answer.contains("error"))
        return Json{{"error", answer["error"]}};
    // No row expects this key, so an answer with neither member fails the comparison and the
    // failure message shows the whole line.
    return Json{{"no answer", answer}};
}

// Replaces the marker in the text before it is parsed, which lets a row build a near miss around
// it: "$instance-old" and "x$instance" become the running identifier with a suffix or a prefix.
// The identifier goes in unescaped, so it must not hold a quote or a backslash.
Json parse_with_instance(std::string text, std::string const& instance)
{
    // Each search starts again at the front, so the loop ends only if the identifier doesn't
    // itself contain the marker. The 9 below is the length of "$instance" and must change with it.
    for (auto at = text.find("$instance"); at != std::string::npos; at = text.find("$instance"))
        text.replace(at, 9, instance);
    return Json::parse(text);
}

// One row of a table for run_cases. The members are borrowed pointers, so whatever they point to
// must outlive the run; string literals do, and a computed text needs a named string in the test.
struct Case {
    char const* name;
    char const* command;
    char const* args;   // "$instance" stands for the running runtime instance
    char const* answer; // {"ok": ...} or {"error": ...}
    // Needed in a row that sends nothing too: it names the frame whose count must stay the same.
    char const* frame;  // the frame the call makes
    char const* prefix; // its command-identifier prefix; null: the call sends nothing
    // Compared only when prefix is set. Unlike args and answer it is parsed without replacing
    // "$instance", so the marker can't be used here.
    char const* params = "{}";
};

// Runs the rows in order against one Backend. Where a script lists its replies under "each", the
// rows that send and the replies pair up by position, and a row that sends nothing uses up no
// reply. Moving, adding or removing a sending row therefore means changing the script as well. A
// failed ASSERT leaves this function only; the rest of the calling test still runs.
void run_cases(Backend& backend, std::span<Case const> cases)
{
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Earlier rows may have sent the same frame, so a row is judged by the growth of the count
        // and not by the count itself.
        auto const before = backend.sent(row.frame).size();
        Json args = parse_with_instance(row.args, backend.instance());
        EXPECT_EQ(turn_outcome(backend.call(row.command, args)), parse_with_instance(row.answer, backend.instance()));
        // To show that nothing was sent, the count can't be read straight after the answer, as a
        // frame might still be on its way. The barrier's query is queued behind such a frame, so
        // once the query is answered the frame would be in the count.
        if (!row.prefix) {
            backend.barrier();
            EXPECT_EQ(backend.sent(row.frame).size(), before) << "nothing is sent";
            continue;
        }
        // Many commands answer as soon as their frame is queued, before the Gateway has read it,
        // hence the wait. Exactly one new frame is accepted. It must be an ASSERT, because back()
        // below would be undefined on an empty vector.
        ASSERT_TRUE(wait_until([&] { return backend.sent(row.frame).size() == before + 1; }));
        Json const frame = backend.sent(row.frame).back();
        // Only the start is compared, since the rest of the identifier changes from call to call.
        // The closing underscore makes the prefix end there: "desktop_stee" would not pass for
        // "cmd_desktop_steer_".
        EXPECT_TRUE(frame["commandId"].get<std::string>().starts_with(std::string("cmd_") + row.prefix + "_"))
            << frame["commandId"];
        // The whole object is compared, so a member that should have been left out fails the row
        // just as a missing one does. This is how the tables show that blank optional arguments
        // are dropped and that runtimeInstanceId is not forwarded.
        EXPECT_EQ(frame["payload"]["params"], Json::parse(row.params));
        // Holds for rows with a blank traceId argument too, so a call that should carry a trace
        // identifier can't be a row here.
        EXPECT_FALSE(frame.contains("traceId"));
    }
}

constexpr char const* INSTANCE_CHANGED = R"({"error":"runtime-gateway.turn_recovery.instance_changed"})";
constexpr char const* INVALID_POLICY = R"({"error":"runtime-gateway.turn_recovery.invalid_policy"})";
// The answer of a command that succeeds with nothing to return, including those that answer once
// their frame is queued.
constexpr char const* NULL_ANSWER = R"({"ok":null})";

} // namespace

// Covers the order of the checks in abort: session, then policy, then instance. The row with a
// blank session and the policy "bad" gets the session error, and the row with a policy but no
// recovery intent gets the policy error although its instance "other" is wrong as well. Swapping
// two checks would change one of these answers.
TEST(TurnCommands, RecoveryIsBoundToTheRunningInstance)
{
    // The abort reply carries data, yet the abort rows expect null: what the Gateway returns for
    // an abort isn't passed on to the caller. The turn states, in contrast, are answered with the
    // reply's data as it stands.
    Backend backend(R"({"commands": {
        "session.turn_states": [{"reply": {"ok": true, "data": {"sessionId": "s1", "recoveryToken": "tok",
            "turns": [{"turnId": "t1", "state": "interrupted"}]}}}],
        "turn.abort": [{"reply": {"ok": true, "data": {"recovered": "t1"}}}]}})");
    // Blanks are treated differently by argument. Abort trims sessionId and turnId (" s1 " is sent
    // as "s1") and leaves out a blank turnId, but sends recoveryToken as given (" tok "). With a
    // policy, a missing token is sent as an empty string; without one, the token is left out even
    // when given. Turn states send their session untrimmed.
    Case const cases[] = {
        {"turn states of the running instance", "get_session_turn_states",
         R"({"sessionId":"s1","turnIds":["t1","t2"],"runtimeInstanceId":"$instance"})",
         R"({"ok":{"recoveryToken":"tok","sessionId":"s1","turns":[{"state":"interrupted","turnId":"t1"}]}})",
         "session.turn_states", "desktop_workspace_turn_states", R"({"sessionId":"s1","turnIds":["t1","t2"]})"},
        {"turn states pass the session and an empty list unchanged", "get_session_turn_states",
         R"({"sessionId":" s1 ","turnIds":[],"runtimeInstanceId":"$instance"})",
         R"({"ok":{"recoveryToken":"tok","sessionId":"s1","turns":[{"state":"interrupted","turnId":"t1"}]}})",
         "session.turn_states", "desktop_workspace_turn_states", R"({"sessionId":" s1 ","turnIds":[]})"},
        {"turn states of another instance", "get_session_turn_states",
         R"({"sessionId":"s1","turnIds":["t1"],"runtimeInstanceId":"$instance-old"})", INSTANCE_CHANGED,
         "session.turn_states", nullptr},
        {"recovery with a policy and a token", "abort",
         R"({"sessionId":" s1 ","turnId":" t1 ","recoverInterrupted":true,"recoveryPolicy":"verified_tools",
             "recoveryToken":" tok ","runtimeInstanceId":"$instance"})",
         NULL_ANSWER, "turn.abort", "desktop_workspace_turn_recovery",
         R"({"reason":"user_abort","recoverInterrupted":true,"recoveryPolicy":"verified_tools",
             "recoveryToken":" tok ","sessionId":"s1","turnId":"t1"})"},
        {"recovery with a policy and no token", "abort",
         R"({"sessionId":"s1","recoverInterrupted":true,"recoveryPolicy":"no_tools","runtimeInstanceId":"$instance"})",
         NULL_ANSWER, "turn.abort", "desktop_workspace_turn_recovery",
         R"({"reason":"user_abort","recoverInterrupted":true,"recoveryPolicy":"no_tools","recoveryToken":"",
             "sessionId":"s1"})"},
        {"recovery without a policy checks no instance", "abort",
         R"({"sessionId":"s1","turnId":"t1","recoverInterrupted":true,"recoveryToken":"tok"})", NULL_ANSWER,
         "turn.abort", "desktop_workspace_turn_recovery",
         R"({"reason":"user_abort","recoverInterrupted":true,"sessionId":"s1","turnId":"t1"})"},
        {"a policy without recovery intent, before the instance check", "abort",
         R"({"sessionId":"s1","recoveryPolicy":"verified_tools","runtimeInstanceId":"other"})", INVALID_POLICY,
         "turn.abort", nullptr},
        {"a policy with recovery intent false", "abort",
         R"({"sessionId":"s1","recoverInterrupted":false,"recoveryPolicy":"no_tools","runtimeInstanceId":"$instance"})",
         INVALID_POLICY, "turn.abort", nullptr},
        {"a policy in other letter case", "abort",
         R"({"sessionId":"s1","recoverInterrupted":true,"recoveryPolicy":"Verified_tools","runtimeInstanceId":"$instance"})",
         INVALID_POLICY, "turn.abort", nullptr},
        {"a policy with a trailing blank", "abort",
         R"({"sessionId":"s1","recoverInterrupted":true,"recoveryPolicy":"no_tools ","runtimeInstanceId":"$instance"})",
         INVALID_POLICY, "turn.abort", nullptr},
        {"a policy without an instance", "abort",
         R"({"sessionId":"s1","recoverInterrupted":true,"recoveryPolicy":"no_tools"})", INSTANCE_CHANGED, "turn.abort",
         nullptr},
        {"a policy with another instance", "abort",
         R"({"sessionId":"s1","recoverInterrupted":true,"recoveryPolicy":"no_tools","runtimeInstanceId":"x$instance"})",
         INSTANCE_CHANGED, "turn.abort", nullptr},
        {"a blank session, before the policy", "abort", R"({"sessionId":"  ","recoveryPolicy":"bad"})",
         R"({"error":"Gateway abort adapter requires a sessionId"})", "turn.abort", nullptr},
        {"no session", "abort", R"({})", R"({"error":"Gateway abort adapter requires a sessionId"})", "turn.abort",
         nullptr},
        {"a plain abort ignores token and instance", "abort",
         R"({"sessionId":" s1 ","turnId":"  ","recoveryToken":"tok","runtimeInstanceId":"other"})", NULL_ANSWER,
         "turn.abort", "desktop_abort", R"({"reason":"user_abort","sessionId":"s1"})"},
    };
    run_cases(backend, cases);
}

// Both rejections arrive after their calls have answered. The test follows each one to its failure
// event, then checks that the runtime still counts as ready and that the instance is still
// accepted for recovery.
TEST(TurnCommands, ARejectedCommandLeavesTheGatewayReadyAndRecoveryOpen)
{
    // The sleep holds back the abort's rejection. An abort that waited for its reply would answer
    // with that error and not with null.
    Backend backend(R"({"commands": {
        "background_task.stop": [{"replyError": {"code": "background_task.not_found", "message": "no such task"}}],
        "turn.abort": [{"sleep": 300}, {"replyError": {"code": "turn.not_running", "message": "no turn"}}],
        "session.turn_states": [{"reply": {"ok": true, "data": {"turns": []}}}]}})");
    auto& invoke = backend.gateway();

    // A plain abort answers once queued; the Gateway's later rejection reaches the interface on its own.
    EXPECT_EQ(turn_outcome(invoke.call("abort", Json{{"sessionId", "s1"}})), Json::parse(NULL_ANSWER));
    EXPECT_EQ(turn_outcome(invoke.call("stop_background_task", Json{{"taskId", "gone"}})), Json::parse(NULL_ANSWER));
    // Two rejections are under way at once, so each failure event is looked up by the commandId of
    // the frame it belongs to and not by its kind alone.
    for (char const* name : {"background_task.stop", "turn.abort"}) {
        SCOPED_TRACE(name);
        auto const frame = invoke.last_sent(name, 1);
        // Must stop the test here, as the next line dereferences the frame. The same goes for the
        // event below.
        ASSERT_TRUE(frame);
        auto const failed = invoke.event_about("gateway:failed", (*frame)["commandId"].get<std::string>());
        ASSERT_TRUE(failed);
        EXPECT_EQ((*failed)["payload"]["status"], "failed");
    }

    // Read only after both failure events have been seen; earlier, "ready" would prove nothing,
    // because the rejections might not have been handled yet.
    auto diagnostics = invoke.call("get_gateway_diagnostics");
    EXPECT_EQ(diagnostics["ok"]["status"], "ready");
    EXPECT_EQ(diagnostics["ok"]["lastError"], nullptr);
    // Uses the identifier read when the Backend was built. That it is still accepted shows that
    // the rejections didn't start a new run or close recovery.
    EXPECT_EQ(turn_outcome(invoke.call("get_session_turn_states",
                                  Json{{"sessionId", "s1"}, {"turnIds", {"t1"}}, {"runtimeInstanceId", backend.instance()}})),
              Json::parse(R"({"ok":{"turns":[]}})"));
}

// A run that ends while the query waits never yields turn states: the reply the Gateway still wrote either
// reaches the waiter and fails the second instance check, or the end of the stream closes the wait first. (The
// in-memory test pins the first of the two down.)
TEST(TurnCommands, TurnStatesNeverComeFromARunThatEndedMidQuery)
{
    // The closed frame is written ahead of the reply, so the run is already over when the turn
    // states follow it.
    Backend backend(R"({"commands": {"session.turn_states": [
        {"frame": {"type": "lifecycle", "payload": {"status": "closed"}}},
        {"reply": {"ok": true, "data": {"turns": []}}}]}})");
    auto const answer = turn_outcome(backend.call(
        "get_session_turn_states",
        Json{{"sessionId", "s1"}, {"turnIds", Json::array()}, {"runtimeInstanceId", backend.instance()}}));
    // Which of the two errors comes back depends on timing, so both are accepted. An answer with
    // "ok" matches neither and fails.
    EXPECT_TRUE(answer == Json::parse(INSTANCE_CHANGED) ||
                answer == Json::parse(R"({"error":"workspace response channel closed"})"))
        << answer;
    // A call refused before sending answers with the same instance_changed text. One frame on the
    // Gateway's side shows that the first check passed and the failure came later.
    EXPECT_EQ(backend.sent("session.turn_states").size(), 1u);
}

// Covers two steps of a permission answer: how a decision becomes the pair of decision and scope
// in the frame, and how the Gateway's reply becomes null or an error text. The mode commands
// follow in the same table, since they share the permission prefix family but pass their reply
// data through.
TEST(TurnCommands, PermissionAnswersAndTheMode)
{
    // The ten entries of permission.respond serve the first ten rows in turn: the third row,
    // "always", gets the reply whose accepted is the text "true". The two rows with an invalid
    // decision come after them and use up no entry.
    Backend backend(R"({"commands": {
        "permission.respond": {"each": [
            [{"reply": {"ok": true, "data": {"accepted": true, "error": {"message": "ignored"}}}}],
            [{"reply": {"ok": true, "data": {"accepted": false, "error": {"message": "Denied by policy"}}}}],
            [{"reply": {"ok": true, "data": {"accepted": "true"}}}],
            [{"reply": {"ok": true, "data": {}}}],
            [{"reply": {"ok": true}}],
            [{"replyError": {"code": "agent-core.turn_recovery.stale", "message": "stale request"}}],
            [{"replyError": {"code": "agent-core.template_dependencies.sync_conflict", "message": "conflict"}}],
            [{"reply": {"ok": false, "error": {"code": "agent-core.template_dependencies.authoring_changed",
                                                "message": "changed"}}}],
            [{"replyError": {"code": "permission.unknown_request", "message": "unknown request"}}],
            [{"replyError": {"code": "permission.unknown_request"}}]]},
        "permission.mode.get": [{"reply": {"ok": true, "data": {"mode": "full_access"}}}],
        "permission.mode.set": [{"reply": {"ok": true, "data": {"mode": "default", "changed": true}}}]}})");
    constexpr char const* RESPOND = "permission.respond";
    constexpr char const* PREFIX = "desktop_workspace_permission";
    // "allow" is sent as allow with scope once, "allow_session" as allow with session, "always" as
    // allow with always, and "deny" as deny with once. Success needs accepted to be the boolean
    // true, in which case a message in the data is ignored. For failed commands, the two
    // template-dependency codes and the turn-recovery code are put before the message;
    // "permission.unknown_request" is not, and without a message a general text is used.
    Case const cases[] = {
        {"allow, accepted", "permission_response", R"({"id":" req-1 ","decision":"allow"})", NULL_ANSWER, RESPOND,
         PREFIX, R"({"decision":"allow","requestId":" req-1 ","scope":"once"})"},
        {"deny, refused with a message", "permission_response", R"({"id":"r","decision":"deny"})",
         R"({"error":"Denied by policy"})", RESPOND, PREFIX, R"({"decision":"deny","requestId":"r","scope":"once"})"},
        {"always, accepted only as text", "permission_response", R"({"id":"r","decision":"always","traceId":"  "})",
         R"({"error":"Permission response was not accepted"})", RESPOND, PREFIX,
         R"({"decision":"allow","requestId":"r","scope":"always"})"},
        {"allow for the session, no accepted member", "permission_response",
         R"({"id":"r","decision":"allow_session"})", R"({"error":"Permission response was not accepted"})", RESPOND,
         PREFIX, R"({"decision":"allow","requestId":"r","scope":"session"})"},
        {"no data", "permission_response", R"({"id":"r","decision":"allow"})",
         R"({"error":"Permission response was not accepted"})", RESPOND, PREFIX,
         R"({"decision":"allow","requestId":"r","scope":"once"})"},
        {"a turn-recovery code", "permission_response", R"({"id":"r","decision":"allow"})",
         R"({"error":"agent-core.turn_recovery.stale: stale request"})", RESPOND, PREFIX,
         R"({"decision":"allow","requestId":"r","scope":"once"})"},
        {"a sync-conflict code", "permission_response", R"({"id":"r","decision":"allow"})",
         R"({"error":"agent-core.template_dependencies.sync_conflict: conflict"})", RESPOND, PREFIX,
         R"({"decision":"allow","requestId":"r","scope":"once"})"},
        {"an authoring-changed code in a failed result", "permission_response", R"({"id":"r","decision":"allow"})",
         R"({"error":"agent-core.template_dependencies.authoring_changed: changed"})", RESPOND, PREFIX,
         R"({"decision":"allow","requestId":"r","scope":"once"})"},
        {"another code: the message alone", "permission_response", R"({"id":"r","decision":"allow"})",
         R"({"error":"unknown request"})", RESPOND, PREFIX, R"({"decision":"allow","requestId":"r","scope":"once"})"},
        {"no message", "permission_response", R"({"id":"r","decision":"allow"})",
         R"({"error":"Gateway workspace command failed"})", RESPOND, PREFIX,
         R"({"decision":"allow","requestId":"r","scope":"once"})"},
        {"a decision in other letter case", "permission_response", R"({"id":"r","decision":"Allow"})",
         R"({"error":"Invalid permission decision: Allow"})", RESPOND, nullptr},
        {"a decision with a trailing blank", "permission_response", R"({"id":"r","decision":"deny "})",
         R"({"error":"Invalid permission decision: deny "})", RESPOND, nullptr},
        {"the mode", "permission_mode_get", R"({})", R"({"ok":{"mode":"full_access"}})", "permission.mode.get",
         "desktop_workspace_permission_mode_get", "{}"},
        {"a new mode", "permission_mode_set", R"({"mode":"default"})", R"({"ok":{"changed":true,"mode":"default"}})",
         "permission.mode.set", "desktop_workspace_permission_mode_set", R"({"mode":"default"})"},
        {"a mode in other letter case", "permission_mode_set", R"({"mode":"Full_access"})",
         R"({"error":"permission mode must be default or full_access"})", "permission.mode.set", nullptr},
        {"a mode with a hyphen", "permission_mode_set", R"({"mode":"full-access"})",
         R"({"error":"permission mode must be default or full_access"})", "permission.mode.set", nullptr},
    };
    run_cases(backend, cases);

    // The trace identifier is the frame's, trimmed (the last scripted reply repeats).
    EXPECT_EQ(turn_outcome(backend.call("permission_response",
                                            Json{{"id", "r"}, {"decision", "deny"}, {"traceId", " trace-1 "}})),
              Json::parse(R"({"error":"Gateway workspace command failed"})"));
    // This call can't be a row, because run_cases demands that traceId is absent. No wait is
    // needed before back(): the answer above was made from the Gateway's reply, so the frame had
    // been read.
    EXPECT_EQ(backend.sent(RESPOND).back()["traceId"], "trace-1");
}

// The scripted Gateway takes the frame and stays silent, so the answer can only come from the wait
// running out. Both the text and the time spent are checked.
TEST(TurnCommands, APermissionAnswerThatTheGatewayNeverRepliesToTimesOutAfterFifteenSeconds)
{
    Backend backend(R"({"commands": {"permission.respond": [{"silent": true}]}})", test_support::scaled_wait_env());
    // Taken after the Backend is built, so starting the runtime isn't counted. A steady clock
    // keeps a change of the system time out of the measurement.
    auto const began = std::chrono::steady_clock::now();
    auto answer = backend.call("permission_response", Json{{"id", "r"}, {"decision", "allow"}});
    auto const waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(turn_outcome(answer), Json::parse(R"({"error":"timed out waiting for workspace response"})"));
    // The lower bound catches a call that gives up early. The 10 s on top in the upper bound are
    // not scaled, since they allow for a slow machine and not for the wait itself. At full scale
    // the answer must come from 15 s up to 25 s, which also rules out the 30 s steer wait.
    EXPECT_GE(waited, test_support::scaled(15s));
    EXPECT_LT(waited, test_support::scaled(15s) + 10s);
}

// Unlike abort, steer waits for its reply and answers with the data or the error in it. The second
// half of the test makes sure the interface isn't told about the same reply through an event.
TEST(TurnCommands, SteerAnswersItsReplyWhichNeverReachesTheInterface)
{
    // One reply for each of the first four rows, in order. The last three rows are refused over
    // their mode before anything is sent.
    Backend backend(R"({"commands": {"turn.steer": {"each": [
        [{"reply": {"ok": true, "data": {"steered": true}}}],
        [{"replyError": {"code": "turn.not_running", "message": "no running turn"}}],
        [{"reply": {"ok": false, "error": {"message": "refused"}}}],
        [{"reply": {"ok": true}}]]}}})");
    constexpr char const* STEER = "turn.steer";
    // The mode is trimmed for the check (" chat " passes, " cua " gets its own refusal) and is not
    // part of the params. The message is sent untouched, even when empty, while a blank session is
    // left out. An error reads "managed_skill.error.", the code, "::" and the message; if the
    // reply has no code, "gateway.managed_skill.failed" takes its place.
    Case const cases[] = {
        {"a reply with data; the message as given", "steer", R"({"message":"","mode":" chat ","sessionId":" s1 "})",
         R"({"ok":{"steered":true}})", STEER, "desktop_steer", R"({"message":"","sessionId":"s1"})"},
        {"an error frame", "steer", R"({"message":" left ","mode":"code","sessionId":"  "})",
         R"({"error":"managed_skill.error.turn.not_running::no running turn"})", STEER, "desktop_steer",
         R"({"message":" left "})"},
        {"a failed result without a code", "steer", R"({"message":"m","mode":"cowork"})",
         R"({"error":"managed_skill.error.gateway.managed_skill.failed::refused"})", STEER, "desktop_steer",
         R"({"message":"m"})"},
        {"a reply without data", "steer", R"({"message":"m","mode":"chat"})", NULL_ANSWER, STEER, "desktop_steer",
         R"({"message":"m"})"},
        {"a capitalised mode", "steer", R"({"message":"m","mode":"Chat"})",
         R"({"error":"Gateway steer adapter does not support mode: Chat"})", STEER, nullptr},
        {"computer use", "steer", R"({"message":"m","mode":" cua "})",
         R"({"error":"Gateway steer adapter does not support CUA mode; use CUA-specific controls."})", STEER, nullptr},
        {"an empty mode", "steer", R"({"message":"m","mode":""})",
         R"({"error":"Gateway steer adapter does not support mode: "})", STEER, nullptr},
    };
    run_cases(backend, cases);
    // Each of these calls has answered from its reply, so by now the replies have come in and an
    // event for one of them could be found by its commandId.
    for (auto const& frame : backend.sent(STEER))
        EXPECT_FALSE(backend.gateway().any_event_about(frame["commandId"].get<std::string>())) << frame;
}

// The same measurement as for the permission answer, with the other wait and the other error text.
TEST(TurnCommands, ASteerThatTheGatewayNeverRepliesToTimesOutAfterThirtySeconds)
{
    Backend backend(R"({"commands": {"turn.steer": [{"silent": true}]}})", test_support::scaled_wait_env());
    auto const began = std::chrono::steady_clock::now();
    // The mode has to be a supported one; otherwise the call would be refused at once and no wait
    // would take place.
    auto answer = backend.call("steer", Json{{"message", "m"}, {"mode", "chat"}});
    auto const waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(turn_outcome(answer), Json::parse(R"({"error":"steer.response_timeout"})"));
    // At full scale this accepts an answer from 30 s up to 40 s, so a steer that used the 15 s
    // workspace wait would fail the lower bound.
    EXPECT_GE(waited, test_support::scaled(30s));
    EXPECT_LT(waited, test_support::scaled(30s) + 10s);
}

// The commands here answer null once their frame is queued, except for the task list, which waits
// for its reply and returns the data. The rows mostly pin down which arguments are trimmed,
// dropped or refused on the way into the params.
TEST(TurnCommands, PromptsAndBackgroundTasksAreQueuedWithTheirParams)
{
    // Commands without a script of their own are rejected by defaultCommand, so a null answer
    // shows that the call didn't wait for its reply. The mode query needs its own entry because
    // the barrier depends on it; null data is enough, as the barrier only looks for the "ok"
    // member.
    Backend backend(R"({"commands": {
        "background_task.list": [{"reply": {"ok": true, "data": {"tasks": [{"taskId": "b1", "pid": 0}]}}}],
        "permission.mode.get": [{"reply": {"ok": true, "data": null}}]},
        "defaultCommand": [{"replyError": {"code": "later", "message": "rejected after the answer"}}]})");
    // The session is checked before the mode: a bad mode without a session gives the session
    // error. The mode is then checked trimmed but quoted as given, and a blank one is left out of
    // the params.
    constexpr char const* FORCE = "turn.force_complete";
    // In these rows only the exact text "end" is sent as end. "END", " end", "stop" and an empty
    // text are sent as continue and are not refused, so a change that trims or folds the case
    // would end a wait that now goes on.
    constexpr char const* WAIT = "cua.wait_decision";
    // The argument id is sent as requestId. Entries of userPlan are trimmed and blank ones
    // removed, so [" a ","  ","b",""] becomes ["a","b"]; if none is left, as for [" ",""], the
    // member is dropped. A blank editedPlan is dropped too.
    constexpr char const* PLAN = "plan.respond";
    // answerText is always sent as typed, even when empty. The structured answers are left out
    // when they are null, an empty object or an empty list, as are a blank session and a blank
    // turn.
    constexpr char const* QUESTION = "question.respond";
    // The task identifier is required here, and a pid is only an addition to it. The largest pid,
    // 4294967295, is 2^32 - 1 and must arrive without a change of sign.
    constexpr char const* STOP = "background_task.stop";
    // Needs a session and then a task or a pid. Zero counts as a given pid, so a test for a
    // non-zero value would wrongly refuse the row that has pid 0 alone.
    constexpr char const* REMOVE = "background_task.remove";
    Case const cases[] = {
        {"force: no session", "force_answer", R"({"mode":"bad"})",
         R"({"error":"Gateway force-answer adapter requires a sessionId"})", FORCE, nullptr},
        {"force: a blank session", "force_answer", R"({"sessionId":"  "})",
         R"({"error":"Gateway force-answer adapter requires a sessionId"})", FORCE, nullptr},
        {"force: computer use", "force_answer", R"({"sessionId":"s","mode":"cua"})",
         R"({"error":"Gateway force-answer adapter does not support mode: cua"})", FORCE, nullptr},
        {"force: the mode quoted untrimmed", "force_answer", R"({"sessionId":"s","mode":" Code "})",
         R"({"error":"Gateway force-answer adapter does not support mode:  Code "})", FORCE, nullptr},
        {"force: a trimmed mode", "force_answer", R"({"sessionId":" s ","mode":" code "})", NULL_ANSWER, FORCE,
         "desktop_force", R"({"mode":"code","reason":"user_force_answer","sessionId":"s"})"},
        {"force: no mode", "force_answer", R"({"sessionId":"s","mode":"  "})", NULL_ANSWER, FORCE, "desktop_force",
         R"({"reason":"user_force_answer","sessionId":"s"})"},
        {"abort computer use: no session", "abort_cua", R"({})", NULL_ANSWER, "cua.abort", "desktop_cua_abort", "{}"},
        {"abort computer use", "abort_cua", R"({"sessionId":" s "})", NULL_ANSWER, "cua.abort", "desktop_cua_abort",
         R"({"sessionId":"s"})"},
        {"wait decision: end", "cua_wait_decision", R"({"requestId":" w1 ","decision":"end"})", NULL_ANSWER, WAIT,
         "desktop_cua_wait_decision", R"({"decision":"end","requestId":"w1"})"},
        {"wait decision: END", "cua_wait_decision", R"({"requestId":"w1","decision":"END"})", NULL_ANSWER, WAIT,
         "desktop_cua_wait_decision", R"({"decision":"continue","requestId":"w1"})"},
        {"wait decision: a blank before end", "cua_wait_decision", R"({"requestId":"w1","decision":" end"})",
         NULL_ANSWER, WAIT, "desktop_cua_wait_decision", R"({"decision":"continue","requestId":"w1"})"},
        {"wait decision: stop", "cua_wait_decision", R"({"requestId":"w1","decision":"stop"})", NULL_ANSWER, WAIT,
         "desktop_cua_wait_decision", R"({"decision":"continue","requestId":"w1"})"},
        {"wait decision: empty", "cua_wait_decision", R"({"requestId":"w1","decision":""})", NULL_ANSWER, WAIT,
         "desktop_cua_wait_decision", R"({"decision":"continue","requestId":"w1"})"},
        {"wait decision: a blank request", "cua_wait_decision", R"({"requestId":" ","decision":"end"})",
         R"({"error":"cua.wait_decision requestId must be a non-empty string"})", WAIT, nullptr},
        {"plan: no request", "plan_response", R"({"approved":true})",
         R"({"error":"plan.respond requestId must be a non-empty string"})", PLAN, nullptr},
        {"plan: edited, with a filtered user plan", "plan_response",
         R"({"id":" p1 ","approved":false,"editedPlan":" new plan ","userPlan":[" a ","  ","b",""]})", NULL_ANSWER,
         PLAN, "desktop_plan", R"({"approved":false,"editedPlan":"new plan","requestId":"p1","userPlan":["a","b"]})"},
        {"plan: only blank entries", "plan_response",
         R"({"id":"p1","approved":true,"editedPlan":"  ","userPlan":[" ",""]})", NULL_ANSWER, PLAN, "desktop_plan",
         R"({"approved":true,"requestId":"p1"})"},
        {"question: empty answers are dropped, the text kept", "question_response",
         R"({"id":" q1 ","answerText":"","answers":null,"attachmentAnswers":{},"sessionId":" s ","turnId":" "})",
         NULL_ANSWER, QUESTION, "desktop_question", R"({"answerText":"","requestId":"q1","sessionId":"s"})"},
        {"question: everything given", "question_response",
         R"({"id":"q1","answerText":" as typed ","answers":{"a":1},"questions":[{"id":"x"}],
             "attachmentAnswers":[{"k":1}],"turnId":" t1 "})",
         NULL_ANSWER, QUESTION, "desktop_question",
         R"({"answerText":" as typed ","answers":{"a":1},"attachmentAnswers":[{"k":1}],"questions":[{"id":"x"}],
             "requestId":"q1","turnId":"t1"})"},
        {"question: an empty attachment-answer list", "question_response",
         R"({"id":"q1","answerText":"x","attachmentAnswers":[]})", NULL_ANSWER, QUESTION, "desktop_question",
         R"({"answerText":"x","requestId":"q1"})"},
        {"question: a blank request", "question_response", R"({"id":"  ","answerText":"x"})",
         R"({"error":"question.respond requestId must be a non-empty string"})", QUESTION, nullptr},
        {"planning on", "set_planning_mode", R"({"sessionId":" s ","enabled":true})", NULL_ANSWER, "planning.set",
         "desktop_planning", R"({"enabled":true,"sessionId":"s"})"},
        {"planning off, no session", "set_planning_mode", R"({"enabled":false})", NULL_ANSWER, "planning.set",
         "desktop_planning", R"({"enabled":false})"},
        {"list tasks", "list_background_tasks", R"({"sessionId":" s "})",
         R"({"ok":{"tasks":[{"pid":0,"taskId":"b1"}]}})", "background_task.list",
         "desktop_workspace_background_tasks", R"({"sessionId":"s"})"},
        {"list tasks: a blank session", "list_background_tasks", R"({"sessionId":" "})",
         R"({"error":"background_task.list sessionId must be a non-empty string"})", "background_task.list", nullptr},
        {"stop: blank session and null pid left out", "stop_background_task",
         R"({"taskId":" b1 ","sessionId":"  ","pid":null})", NULL_ANSWER, STOP, "desktop_background_stop",
         R"({"taskId":"b1"})"},
        {"stop: the largest pid", "stop_background_task", R"({"taskId":"b1","sessionId":" s ","pid":4294967295})",
         NULL_ANSWER, STOP, "desktop_background_stop", R"({"pid":4294967295,"sessionId":"s","taskId":"b1"})"},
        {"stop: a blank task", "stop_background_task", R"({"taskId":"  "})",
         R"({"error":"background_task.stop taskId must be a non-empty string"})", STOP, nullptr},
        {"remove: pid 0 alone", "remove_background_task", R"({"sessionId":"s","pid":0})", NULL_ANSWER, REMOVE,
         "desktop_background_remove", R"({"pid":0,"sessionId":"s"})"},
        {"remove: a task", "remove_background_task", R"({"sessionId":" s ","taskId":" b2 "})", NULL_ANSWER, REMOVE,
         "desktop_background_remove", R"({"sessionId":"s","taskId":"b2"})"},
        {"remove: neither task nor pid", "remove_background_task", R"({"sessionId":"s","taskId":" "})",
         R"({"error":"background_task.remove requires a taskId or pid"})", REMOVE, nullptr},
        {"remove: a blank session first", "remove_background_task", R"({"sessionId":" "})",
         R"({"error":"background_task.remove sessionId must be a non-empty string"})", REMOVE, nullptr},
    };
    run_cases(backend, cases);
}

// The counterpart of the row with the largest pid: these values fail while the arguments are being
// read, so the command never gets as far as building a frame.
TEST(TurnCommands, ProcessIdsOutsideThirtyTwoBitsAreArgumentErrors)
{
    // With an empty script the fake falls back on its own default reply, which the barrier at the
    // end needs to be a success.
    Backend backend(R"({})");
    // One value below the range, one that isn't whole, and 2^32, the first value above it. They
    // are kept as text and pasted into the JSON so that each is parsed as the number a caller
    // would write.
    for (char const* pid : {"-1", "1.5", "4294967296"}) {
        SCOPED_TRACE(pid);
        auto answer = backend.call("stop_background_task", Json::parse(std::string(R"({"taskId":"b1","pid":)") + pid + "}"));
        ASSERT_TRUE(answer.contains("error"));
        // Only the start is compared: it names the argument and the command, which is what tells
        // this error from one raised later by the command itself.
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with("invalid args `pid` for command `stop_background_task`"))
            << answer;
    }
    // One barrier after the loop covers all three calls, since its query is queued after anything
    // they could have sent.
    backend.barrier();
    EXPECT_TRUE(backend.sent("background_task.stop").empty());
}

namespace {

// Shared by two tests. With a running Gateway it is the whole error text; without one it is the
// part before the dispatch failure.
constexpr char const* DEEP_SUGGEST_REFUSAL =
    "armDeepSuggest is disabled: Deep workspace suggestions are disabled until a Gateway suggestions plan is "
    "implemented.";

} // namespace

// A refused bridge still sends a frame, so the caller and the Gateway are given the same reason.
// Params that are not an object or that hold an unsafe key stop the call earlier, and then the
// Gateway isn't told.
TEST(TurnCommands, LegacyBridgesRefuseAndTellTheGateway)
{
    Backend backend(R"({})");
    constexpr char const* DISABLED = "legacy.bridge.disabled";
    constexpr char const* PREFIX = "desktop_legacy_disabled";
    // Kept in a named string because the row below stores only its c_str(), which must stay valid
    // until run_cases returns. Building it through Json takes care of the quoting.
    std::string const deep_answer = Json{{"error", DEEP_SUGGEST_REFUSAL}}.dump();
    // The search for unsafe keys goes down through arrays and objects, as the nested "screenshot"
    // row shows. It looks at keys and not at values: "note" with the value "apiKey" goes through,
    // and so do the spellings "APIKEY" and "api_key".
    Case const cases[] = {
        {"deep suggestions", "arm_deep_suggest", R"({"sessionId":"s","workspace":"/w"})", deep_answer.c_str(),
         DISABLED, PREFIX,
         R"({"domain":"workspace-suggestions","legacyMethod":"armDeepSuggest",
             "reason":"Deep workspace suggestions are disabled until a Gateway suggestions plan is implemented."})"},
        {"tour tasks with null values and no nickname", "suggest_tour_tasks",
         R"({"profession":null,"lang":"en","templates":null,"mode":"chat","requestId":"r"})",
         R"({"error":"suggestTourTasks is disabled: Tour task suggestions are disabled until a Gateway suggestions plan is implemented."})",
         DISABLED, PREFIX,
         R"({"domain":"workspace-suggestions","legacyMethod":"suggestTourTasks",
             "reason":"Tour task suggestions are disabled until a Gateway suggestions plan is implemented."})"},
        {"the computer-use bridge names the trimmed method", "gateway_cua_legacy_bridge",
         R"({"method":" screenshot ","params":{}})",
         R"({"error":"cuaLegacyBridge is disabled: CUA backend is disabled after legacy sidecar retirement; rejected method screenshot."})",
         DISABLED, PREFIX,
         R"({"domain":"cua-runtime-bridge","legacyMethod":"cuaLegacyBridge",
             "reason":"CUA backend is disabled after legacy sidecar retirement; rejected method screenshot."})"},
        {"the session bridge with a blank method and keys that only look unsafe", "gateway_session_legacy_bridge",
         R"({"method":"  ","params":{"APIKEY":1,"api_key":2,"note":"apiKey"}})",
         R"({"error":"sessionLegacyBridge is disabled: CUA session legacy bridge is disabled after legacy sidecar retirement; rejected method ."})",
         DISABLED, PREFIX,
         R"({"domain":"cua-session-bridge","legacyMethod":"sessionLegacyBridge",
             "reason":"CUA session legacy bridge is disabled after legacy sidecar retirement; rejected method ."})"},
        {"computer-use params null", "gateway_cua_legacy_bridge", R"({"method":"m","params":null})",
         R"({"error":"CUA legacy bridge params must be an object"})", DISABLED, nullptr},
        {"computer-use params an array", "gateway_cua_legacy_bridge", R"({"method":"m","params":[]})",
         R"({"error":"CUA legacy bridge params must be an object"})", DISABLED, nullptr},
        {"session params a string", "gateway_session_legacy_bridge", R"({"method":"m","params":"x"})",
         R"({"error":"Session legacy bridge params must be an object"})", DISABLED, nullptr},
        {"computer-use params with a nested unsafe key", "gateway_cua_legacy_bridge",
         R"({"method":"m","params":{"a":[{"b":{"screenshot":"..."}}]}})",
         R"({"error":"CUA legacy bridge params contain unsafe fields"})", DISABLED, nullptr},
        {"session params with a password", "gateway_session_legacy_bridge",
         R"({"method":"m","params":{"password":"p"}})",
         R"({"error":"Session legacy bridge params contain unsafe fields"})", DISABLED, nullptr},
    };
    run_cases(backend, cases);

    // A missing required key is an argument error, so this call gets neither the refusal text nor
    // a frame.
    auto missing = backend.call("arm_deep_suggest", Json{{"sessionId", "s"}});
    EXPECT_EQ(missing["error"], "invalid args `workspace` for command `arm_deep_suggest`: command arm_deep_suggest "
                                "missing required key workspace");
    backend.barrier();
    // Four is the number of rows above that have a prefix; a new sending row changes it. The
    // barrier before it makes sure a late frame would have been counted.
    EXPECT_EQ(backend.sent("legacy.bridge.disabled").size(), 4u) << "no frame for the refused call";
}

// The legacy refusal comes first and the failed dispatch is added after "; ", so the caller still
// learns why the command is disabled. A command with no refusal of its own answers with the
// dispatch failure alone.
TEST(TurnCommands, WithoutAGatewayTheRefusalsAddTheDispatchFailure)
{
    // Null means that no Gateway runs, so neither instance() nor barrier() is of use in this test.
    Backend backend(nullptr);
    auto& invoke = backend.gateway();
    EXPECT_EQ(invoke.call("arm_deep_suggest", Json{{"sessionId", "s"}, {"workspace", "/w"}})["error"],
              std::string(DEEP_SUGGEST_REFUSAL) + "; Gateway dispatch failed: local Gateway command channel is not ready");
    // The arguments are all valid, so that the answer is about the missing channel and not about
    // one of them.
    EXPECT_EQ(invoke.call("suggest_actions", Json{{"profession", nullptr},
                                                  {"lang", "en"},
                                                  {"count", 1},
                                                  {"requestId", "r"},
                                                  {"force", false}})["error"],
              "local Gateway command channel is not ready");
}

// Several rows have more than one bad argument, and the answer shows which check comes first. The
// order is requestId, lang, count, mode; the test then looks at the identifier counter.
TEST(TurnCommands, SuggestActionsValidatesInTheBuildersOrder)
{
    Backend backend(R"({})");
    constexpr char const* GENERATE = "workspace.suggestions.generate";
    constexpr char const* PREFIX = "desktop_suggest_actions";
    // The row with a blank request also has a bad language, count and mode, yet only the request
    // is reported. Count 0 with mode "Chat" reports the count. Counts 0 and 7 lie just outside the
    // range, while 6 is accepted. A null mode becomes "cowork", and a profession that isn't an
    // object is sent as an empty one.
    Case const cases[] = {
        {"trimmed values, cowork by default, blank session left out", "suggest_actions",
         R"({"workspace":" /w ","profession":{"role":"dev"},"lang":" en ","count":3,"requestId":" r1 ","force":true,
             "mode":null,"sessionId":"  "})",
         NULL_ANSWER, GENERATE, PREFIX,
         R"({"count":3,"force":true,"lang":"en","mode":"cowork","profession":{"role":"dev"},"requestId":"r1",
             "workspace":"/w"})"},
        {"a profession that is not an object", "suggest_actions",
         R"({"profession":"dev","lang":"zh","count":6,"requestId":"r","force":false,"mode":" code ","sessionId":" s "})",
         NULL_ANSWER, GENERATE, PREFIX,
         R"({"count":6,"force":false,"lang":"zh","mode":"code","profession":{},"requestId":"r","sessionId":"s"})"},
        {"a blank request before everything else", "suggest_actions",
         R"({"profession":null,"lang":"EN","count":0,"requestId":" ","force":false,"mode":"Chat"})",
         R"({"error":"workspace.suggestions.generate requestId must be a non-empty string"})", GENERATE, nullptr},
        {"a blank language before the count", "suggest_actions",
         R"({"profession":null,"lang":"  ","count":0,"requestId":"r","force":false})",
         R"({"error":"workspace.suggestions.generate lang must be a non-empty string"})", GENERATE, nullptr},
        {"a language in capitals", "suggest_actions",
         R"({"profession":null,"lang":" EN ","count":0,"requestId":"r","force":false})",
         R"({"error":"workspace.suggestions.generate lang is unsupported: EN"})", GENERATE, nullptr},
        {"no suggestions", "suggest_actions",
         R"({"profession":null,"lang":"en","count":0,"requestId":"r","force":false,"mode":"Chat"})",
         R"({"error":"workspace.suggestions.generate count must be from 1 to 6"})", GENERATE, nullptr},
        {"seven suggestions", "suggest_actions",
         R"({"profession":null,"lang":"en","count":7,"requestId":"r","force":false})",
         R"({"error":"workspace.suggestions.generate count must be from 1 to 6"})", GENERATE, nullptr},
        {"a capitalised mode", "suggest_actions",
         R"({"profession":null,"lang":"en","count":1,"requestId":"r","force":false,"mode":" Chat "})",
         R"({"error":"workspace.suggestions.generate mode is unsupported: Chat"})", GENERATE, nullptr},
    };
    run_cases(backend, cases);

    // A refused request still spends its value of the identifier counter.
    Json const valid = Json::parse(R"({"profession":null,"lang":"en","count":1,"requestId":"r","force":false})");
    // Differs from the valid request in the count alone, so that is the reason for its refusal.
    Json refused = valid;
    refused["count"] = 0;
    // The order matters: the refused call has to lie between the two valid ones. Another call
    // placed among them could spend a value of its own and upset the difference checked at the
    // end.
    EXPECT_EQ(turn_outcome(backend.call("suggest_actions", valid)), Json::parse(NULL_ANSWER));
    EXPECT_TRUE(backend.call("suggest_actions", refused).contains("error"));
    EXPECT_EQ(turn_outcome(backend.call("suggest_actions", valid)), Json::parse(NULL_ANSWER));
    // Two frames come from the table, whose first two rows send, and two from the valid calls
    // here. The wait is needed because these calls answer before the Gateway has read their
    // frames, and the ASSERT protects the indexing below.
    ASSERT_TRUE(wait_until([&] { return backend.sent(GENERATE).size() == 4; }));
    auto const frames = backend.sent(GENERATE);
    // Indexes 2 and 3 are the frames of the two valid calls. If the first took the value n, the
    // refused call took n + 1 and the second valid one n + 2; a difference of 1 would mean that a
    // refusal spends nothing.
    EXPECT_EQ(sequence_of(frames[3]), sequence_of(frames[2]) + 2);
}
