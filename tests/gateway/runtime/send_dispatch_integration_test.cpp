// Turn sends, identity commits and replies against the fake Gateway under Node.js: acceptance by result and by
// the "accepted" event, rejection, silence, the child dying mid-wait, no child at all; replies routed by command
// identifier prefix into their registries and forwarded or consumed; control frames checked against the pid.
#include "core/command_state/pending_response_registries.h"
#include "core/command_state/wait_for_pending_response.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/send_dispatch.h"
#include "gateway/runtime/managed_skill_validation.h"
#include "gateway/runtime/supervisor.h"
#include "runtime/runtime.h"
#include "support/base64.h"
#include "support/ready_json.h"
#include "shell/headless_shell.h"
#include "support/str_cat.h"

#include "gateway_test_support.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace gateway_runtime;
using namespace gateway_test;
using send_acceptance::GatewaySendFailure;

namespace {

// Restart delays of a few milliseconds let a replacement child appear quickly, while the
// acceptance deadlines are long on purpose: a wait that returns well within 10s was ended by an
// outcome and not by its deadline.
GatewayRuntimeTimings send_dispatch_timings()
{
    GatewayRuntimeTimings timings;
    timings.restart_delays = {10ms, 20ms, 30ms, 40ms, 50ms};
    timings.queue_send = 1s;
    timings.send_acceptance = 10s;
    timings.identity_acceptance = 10s;
    return timings;
}

// Builds the command envelope around a name and its params, which default to an empty object
// rather than null. The identifier goes at the top level of the frame, where replies repeat it and
// the routing looks for it.
Json command(std::string const& id, std::string const& name, Json params = Json::object())
{
    return Json{{"type", "command"}, {"commandId", id}, {"payload", {{"name", name}, {"params", std::move(params)}}}};
}

// Runs the real supervisor and dispatch code against a scripted child. SetUp prepares only the
// environment and the shell; a test calls start with its own script, or leaves it out to see how
// things behave without a child. What the shell emits gathers in m_events, where the tests look
// for forwarded frames.
class GatewayDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("HOME", m_home.path().string());
        m_env.set("KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string());
        m_env.set("FAKE_GATEWAY_RECORD", (m_home / "record.jsonl").string());
        m_env.set("KELVO_NODE_BINARY", node_path());
        // Cleared so that settings of the machine running the tests cannot redirect the
        // directories, choose another Node.js or disable the runtime.
        for (auto name : {"NODE_BINARY", "KELVO_DISABLE_GATEWAY_RUNTIME", "KELVO_DEBUG", "FAKE_GATEWAY_ECHO",
                          "KELVO_RUNTIME_DIR", "KELVO_NODE_RUNTIME_DIR", "KELVO_APP_HOME", "KELVO_LOG_DIR"})
            m_env.unset(name);
        m_shell = std::make_unique<shell::HeadlessShell>(runtime::Runtime::create(),
                                                         [this](Json const& line) { m_events.add(line); });
    }

    void TearDown() override
    {
        // A supervisor exists only after start. It is stopped before the shell shuts down, because
        // m_app points to that shell and the supervisor still works with it until then.
        if (m_started) {
            EXPECT_TRUE(stop_gateway_runtime_supervisor(m_app));
        }
        m_shell->runtime().shutdown();
    }

    // Starts the supervisor with the fake's script and waits for the child to be ready; its pid.
    std::uint32_t start(Json const& commands, GatewayRuntimeTimings const& timings = send_dispatch_timings())
    {
        write_file(m_home / "script.json", Json{{"commands", commands}}.dump());
        // The script and its variable must be in place before the spawn, since the child takes its
        // environment from that moment.
        m_env.set("FAKE_GATEWAY_SCRIPT", (m_home / "script.json").string());
        m_state = std::make_unique<GatewayRuntimeState>(timings);
        // Holds plain pointers, so the shell and the state have to outlive the supervisor that is
        // given them.
        m_app = GatewayApp{.shell = m_shell.get(), .state = m_state.get()};
        spawn_gateway_runtime_supervisor(m_app);
        m_started = true;
        auto ready = m_events.wait_for("gateway:ready");
        // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. A
        // child that never became ready gives pid 0 and the test runs on to its own checks.
        EXPECT_TRUE(ready) << m_events.dump();
        return ready ? ready->payload["pid"].get<std::uint32_t>() : 0;
    }

    // The fake records each of its starts, so a count of 1 proves that the supervisor did not
    // replace the child.
    std::size_t starts() { return records_of_kind(m_home / "record.jsonl", "start").size(); }

    // The events that carry this frame's command identifier.
    std::vector<std::string> events_about(std::string const& id)
    {
        std::vector<std::string> names;
        for (auto const& event : m_events.all()) {
            // Events without a frame are passed over, and the object check comes before value(),
            // which throws on anything else. A name is added for each matching event, so a frame
            // forwarded twice shows up as two entries.
            if (event.payload.contains("frame") && event.payload["frame"].is_object() &&
                event.payload["frame"].value("commandId", "") == id)
                names.push_back(event.name);
        }
        return names;
    }

    TempDir m_home;
    ScopedEnv m_env;
    // Declared before m_shell, whose callback writes into it; members are destroyed in reverse
    // order, so the log outlives the shell.
    EventLog m_events;
    std::unique_ptr<shell::HeadlessShell> m_shell;
    std::unique_ptr<GatewayRuntimeState> m_state;
    GatewayApp m_app;
    bool m_started = false;
};

// One scripted answer to a turn send and the result the sender must see. When code is empty the
// send has to succeed and the message is not looked at.
struct SendCase {
    char const* name;
    char const* actions;  // the fake's answer to "session.send"
    char const* code;     // "" for success
    char const* message;
    bool retryable;
    bool new_child; // the send's failure made the supervisor start another child
};

// Lets GoogleTest print a failing row by its name instead of its raw bytes. It has to stay in the
// namespace of SendCase to be found.
void PrintTo(SendCase const& row, std::ostream* out) { *out << row.name; }

// Only the end of the child makes a failure retryable. A rejection stays terminal even though the
// Gateway's own error says retryable true, and so does silence, where the turn may have been taken
// without an answer. "$commandId" in a script becomes the identifier of the command being
// answered.
SendCase const SEND_CASES[] = {
    {"accepted by a result", R"([{"reply": {"ok": true}}])", "", "", false, false},
    {"accepted by the accepted event",
     R"([{"frame": {"type": "event", "commandId": "$commandId",
                    "payload": {"name": "session.status", "data": {"status": "accepted"}}}}])",
     "", "", false, false},
    {"rejected with the Gateway's code and message",
     R"([{"replyError": {"code": "agent-core.turn.rejected", "message": "Turn refused", "retryable": true}}])",
     "agent-core.turn.rejected", "Turn refused", false, false},
    {"silent until the deadline", R"([{"silent": true}])", "runtime-gateway.send.acceptance_timeout",
     "Runtime Gateway did not durably accept the turn before the deadline; process health is not known to be failed, "
     "so the turn was not replayed.",
     false, false},
    {"the child exits while the send waits", R"([{"sleep": 50}, {"exit": 3}])",
     "runtime-gateway.send.process_restarting", "Runtime Gateway process stopped before accepting the turn.", true,
     true},
};

} // namespace

class TurnSendTest : public GatewayDispatchTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(TurnSendTest, Outcome)
{
    auto const& row = GetParam();
    auto timings = send_dispatch_timings();
    // Only the silent row has to sit out its deadline, so it alone gets a short one; the other
    // rows keep 10s, and the time check below depends on that.
    if (std::string_view(row.code) == "runtime-gateway.send.acceptance_timeout")
        timings.send_acceptance = 300ms;
    auto const pid = start(Json{{"session.send", Json::parse(row.actions)}}, timings);
    std::string const id = "cmd_desktop_session_send_1_1";

    auto const began = std::chrono::steady_clock::now();
    // Blocks until the turn is accepted, rejected or given up. The identifier passed beside the
    // frame must equal the one inside it, as the answer is matched by it.
    auto result = dispatch_gateway_send_frame(*m_state, command(id, "session.send", {{"message", "hi"}}), id);
    if (!*row.code) {
        EXPECT_TRUE(result) << result.error().code;
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (GatewaySendFailure{row.code, row.message, row.retryable}));
    }
    if (row.retryable) {
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the end of the run fails the wait at once";
    }
    if (row.new_child) {
        // The search covers the log from its beginning, where the first child's ready event still
        // stands, so the predicate has to rule out the old pid. The checks after this block assume
        // the first child is still running and do not apply here.
        EXPECT_TRUE(m_events.wait_for("gateway:ready", 0, [&](Json const& p) { return p["pid"] != pid; }));
        return;
    }
    EXPECT_EQ(starts(), 1u);
    EXPECT_TRUE(m_state->command_tx()) << "a terminal failure leaves the child running";
}

// GoogleTest accepts only letters, digits and underscores in these names, so "rejected with the
// Gateway's code and message" becomes "rejected_with_the_Gateway_s_code_and_message". Two rows
// must not become equal this way. The cast is needed because isalnum is undefined for negative
// values.
INSTANTIATE_TEST_SUITE_P(Cases, TurnSendTest, ::testing::ValuesIn(SEND_CASES),
                         [](auto const& info) {
                             std::string name;
                             for (char c : std::string_view(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The accepted event has two uses: it ends the sender's wait and is still forwarded as an ordinary
// frame. Resolving a waiter must not consume it.
TEST_F(GatewayDispatchTest, TheAcceptedEventStillReachesTheInterface)
{
    auto const pid = start(Json::parse(R"({"session.send": [
        {"frame": {"type": "event", "commandId": "$commandId",
                   "payload": {"name": "session.status", "data": {"status": "accepted"}}}}]})"));
    std::string const id = "cmd_desktop_session_send_1_1";
    ASSERT_TRUE(dispatch_gateway_send_frame(*m_state, command(id, "session.send"), id));
    auto forwarded = m_events.wait_for("gateway:frame", 0, [&](Json const& p) { return p["frame"].value("commandId", "") == id; });
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->payload["pid"], pid);
}

// An identity commit waits in the same way as a turn but goes through the control dispatch, which
// rewords the code's prefix. The message keeps its wording about the turn. The child leaves with
// exit code 0, which counts as the end of the run just as a failure code does.
TEST_F(GatewayDispatchTest, IdentityCommitFailsUnderItsOwnPrefixWhenTheChildExits)
{
    (void)start(Json::parse(R"({"config.identity.commit": [{"sleep": 50}, {"exit": 0}]})"));
    std::string const id = "cmd_desktop_identity_commit_1_1";
    auto result = dispatch_gateway_control_frame(*m_state, command(id, "config.identity.commit"), id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (GatewaySendFailure{"runtime-gateway.identity.process_restarting",
                                                  "Runtime Gateway process stopped before accepting the turn.", true}));
}

TEST_F(GatewayDispatchTest, WithoutAGatewayASendFailsAtOnce)
{
    // A state of its own that no supervisor ever serves, so it has no command channel.
    GatewayRuntimeState state(send_dispatch_timings());
    auto const began = std::chrono::steady_clock::now();
    auto result = dispatch_gateway_send_frame(state, command("cmd_x_1_1", "session.send"), "cmd_x_1_1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (GatewaySendFailure{"runtime-gateway.send.channel_unavailable",
                                                  "local Gateway command channel is not ready", true}));
    // Below both the 1s allowed for queueing and the 10s for acceptance, so neither wait can have
    // been sat out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
    EXPECT_EQ(state.snapshot().status, "initializing");
}

TEST_F(GatewayDispatchTest, RepliesReachTheirRegistryAndAreForwardedOrConsumed)
{
    // The member "extra" is there to be dropped: the error text expected below encodes only
    // actual, limit and reason.
    auto validation = Json::parse(R"({"reason": "archive_too_large", "actual": 20, "limit": 10, "extra": "x"})");
    (void)start(Json{
        {"workspace.list", Json::array({Json{{"reply", {{"ok", true}, {"data", {{"folders", {"a"}}}}}}}})},
        {"session.display_page", Json::array({Json{{"reply", {{"ok", true}, {"data", {{"page", 1}}}}}}})},
        {"skills.install",
         Json::array({Json{{"replyError",
                            {{"code", "agent-core.plugins.skill_archive_too_large"},
                             {"message", "Archive too large"},
                             {"details", {{"validation", validation}}}}}}})},
    });

    // One request that waits in a response registry. A null expected value means the wait must
    // fail, and an empty events list means the reply must not reach the interface.
    struct Row {
        char const* name;
        std::string id;
        std::string gateway_command;
        std::function<command_state::WaitResult<command_state::TextResponse>(std::string const&)> wait;
        Json expected;
        std::vector<std::string> events;
    };
    // The returned function runs later, from inside the wait, so it keeps copies of the identifier
    // and the name instead of references to parameters that are gone by then.
    auto dispatcher = [&](std::string const& id, std::string const& name) {
        return [this, id, name]() { return dispatch_gateway_frame(*m_state, command(id, name)); };
    };
    // Binds a registry and its family to a command name, so that a row needs only an identifier to
    // run. Both are held by reference and must outlive the rows.
    auto text_wait = [&](command_state::PendingTextResponses& registry, command_state::ResponseFamily const& family,
                         std::string const& name) {
        return [&registry, &family, name, dispatcher](std::string const& id) {
            return command_state::wait_for_pending_response(registry, id, family, 10s, dispatcher(id, name));
        };
    };
    // The identifiers matter beyond being unique: their prefix selects the registry, so a row's
    // identifier has to fit the registry it waits in.
    Row const rows[] = {
        {"workspace reply is delivered and forwarded", "cmd_desktop_workspace_list_1_1", "workspace.list",
         text_wait(command_state::pending_workspace_response_state(), command_state::WORKSPACE_FAMILY, "workspace.list"),
         Json{{"folders", {"a"}}}, {"gateway:frame"}},
        {"managed-skill error arrives as text with the validation and is consumed",
         "cmd_desktop_managed_skill_install_1_2", "skills.install",
         text_wait(command_state::pending_managed_skill_response_state(), command_state::MANAGED_SKILL_FAMILY,
                   "skills.install"),
         Json(), {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = row.wait(row.id);
        if (row.expected.is_null()) {
            ASSERT_FALSE(got);
            // The structured error is flattened into one string: the family's prefix with the
            // Gateway's code, then the message, then the validation as base64 of compact JSON with
            // sorted keys, joined by "::". A change to any of these parts alters what the caller
            // receives.
            EXPECT_EQ(got.error(),
                      "managed_skill.error.agent-core.plugins.skill_archive_too_large::Archive too large::validation:" +
                          base64::encode(R"({"actual":20,"limit":10,"reason":"archive_too_large"})"));
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, row.expected);
        }
        if (!row.events.empty()) {
            // The wait can return before the forwarded event is logged, so the event is waited for
            // and not simply looked up.
            ASSERT_TRUE(m_events.wait_for(row.events[0], 0, [&](Json const& p) {
                return p["frame"].is_object() && p["frame"].value("commandId", "") == row.id;
            }));
        }
    }

    std::string const display = "cmd_desktop_session_display_page_1_3";
    auto page = command_state::wait_for_pending_response(command_state::pending_session_response_state(), display,
                                                         command_state::SESSION_FAMILY, 10s, dispatcher(display, "session.display_page"));
    ASSERT_TRUE(page);
    // The display reply's data passes through to its caller as the text its value serialises to.
    ASSERT_TRUE(std::holds_alternative<ReadyJson>(*page));
    EXPECT_EQ(std::get<ReadyJson>(*page).text(), R"({"page":1})");

    // A later frame is routed after the earlier ones, so by its arrival every consumed reply has been seen.
    std::string const marker = "cmd_marker_1_4";
    ASSERT_TRUE(dispatch_gateway_frame(*m_state, command(marker, "noop")));
    ASSERT_TRUE(m_events.wait_for("gateway:frame", 0, [&](Json const& p) { return p["frame"].value("commandId", "") == marker; }));
    EXPECT_TRUE(events_about(display).empty());
    EXPECT_TRUE(events_about("cmd_desktop_managed_skill_install_1_2").empty());
    // Exactly one entry: the reply was both delivered to its waiter and forwarded once.
    EXPECT_EQ(events_about("cmd_desktop_workspace_list_1_1"), std::vector<std::string>{"gateway:frame"});
}

TEST_F(GatewayDispatchTest, ControlFramesFromAnotherPidAreIgnored)
{
    // The control frame is sent before the reply, so once the reply has been forwarded the control
    // frame has been dealt with as well, and the test needs no pause before checking.
    auto const pid = start(Json::parse(R"({"probe": [
        {"frame": {"type": "control", "name": "template.execution.request", "requestId": "$commandId"}},
        {"reply": {"ok": true}}]})"));
    std::vector<std::string> handled;
    // The handler may append while the test is running, so both sides take this lock.
    std::mutex handled_mutex;
    m_state->set_control_handlers(GatewayControlHandlers{
        .execution_request =
            [&](GatewayApp const&, std::uint32_t from, Json const& frame) {
                std::lock_guard lock(handled_mutex);
                // Joins the request to the pid it was reported under, so the check below covers
                // both at once.
                handled.push_back(str_cat(frame["requestId"].get<std::string>(), "@", from));
                return true;
            },
    });
    auto probe = [&](std::string const& id) {
        ASSERT_TRUE(dispatch_gateway_frame(*m_state, command(id, "probe")));
        ASSERT_TRUE(m_events.wait_for("gateway:frame", 0, [&](Json const& p) { return p["frame"].value("commandId", "") == id; }));
    };
    probe("cmd_probe_1_1");
    // The state now records another child than the one whose stream delivers the frame.
    m_state->with_diagnostics_mut([&](GatewayDiagnosticsSnapshot& record) { record.pid = pid + 1; });
    // The reply to this probe is still awaited and must arrive: the pid check stops control frames
    // only, not ordinary ones.
    probe("cmd_probe_1_2");
    std::lock_guard lock(handled_mutex);
    // The second request is absent because the recorded pid was one higher than that of the child
    // which sent it.
    EXPECT_EQ(handled, std::vector<std::string>{str_cat("cmd_probe_1_1@", pid)});
    // Neither the handled control frame nor the ignored one may show up among the forwarded
    // events.
    for (auto const& event : m_events.all()) {
        auto const* frame = event.payload.contains("frame") ? &event.payload["frame"] : nullptr;
        EXPECT_FALSE(frame && frame->is_object() && frame->value("type", "") == "control") << "never forwarded";
    }
}
