// The Gateway supervisor with the fake Gateway under Node.js: start, ready wait, handshake, stream, restarts with
// back-off, giving up, the disabled switch, the stderr reader, the command writer's deadline and the process tree.
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/discovery.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/stream_loop.h"
#include "gateway/runtime/supervisor.h"
#include "logging/app_home.h"
#include "runtime/runtime.h"
#include "shell/headless_shell.h"

#include "gateway_test_support.h"

#include <gtest/gtest.h>

using namespace gateway_runtime;
using namespace gateway_test;

namespace {

GatewayRuntimeTimings supervisor_timings()
{
    GatewayRuntimeTimings timings;
    timings.ready_read = 10s;
    timings.handshake_read = 10s;
    timings.restart_delays = {10ms, 20ms, 30ms, 40ms, 50ms};
    timings.queue_send = 1s;
    timings.stdin_write = 300ms;
    timings.supervisor_stop = 10s;
    return timings;
}

// The text of a run that the job ended: SIGKILL to the child's group.
constexpr std::string_view KILLED = "exitCode=none signal=9";

class GatewaySupervisorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("HOME", m_home.path().string());
        m_env.set("KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string());
        m_env.set("FAKE_GATEWAY_RECORD", record_path().string());
        m_env.set("KELVO_NODE_BINARY", node_path());
        for (auto name : {"NODE_BINARY", "KELVO_DISABLE_GATEWAY_RUNTIME", "KELVO_DEBUG", "FAKE_GATEWAY_SCRIPT",
                          "KELVO_RUNTIME_DIR", "KELVO_NODE_RUNTIME_DIR", "KELVO_APP_HOME", "KELVO_LOG_DIR"})
            m_env.unset(name);
    }

    void TearDown() override { stop(); }

    void start(Json const& script, GatewayRuntimeTimings const& timings = supervisor_timings())
    {
        write_file(m_home / "script.json", script.dump());
        m_env.set("FAKE_GATEWAY_SCRIPT", (m_home / "script.json").string());
        m_shell = std::make_unique<shell::HeadlessShell>(runtime::Runtime::create(),
                                                         [this](Json const& line) { m_events.add(line); });
        m_state = std::make_unique<GatewayRuntimeState>(timings);
        m_app = GatewayApp{.shell = m_shell.get(), .state = m_state.get()};
        spawn_gateway_runtime_supervisor(m_app);
    }

    void stop()
    {
        if (!m_shell)
            return;
        EXPECT_TRUE(stop_gateway_runtime_supervisor(m_app));
        m_shell->runtime().shutdown();
        m_shell.reset();
    }

    Event expect_event(std::string const& name, std::function<bool(Json const&)> const& accept = {})
    {
        auto event = m_events.wait_for(name, 0, accept);
        if (!event) {
            ADD_FAILURE() << "no " << name << " event; events so far:\n" << m_events.dump();
            return Event{name, Json::object()};
        }
        return *event;
    }

    static std::function<bool(Json const&)> attempt(std::uint32_t number)
    {
        return [number](Json const& payload) { return payload.value("attempt", 0u) == number; };
    }

    fs::path record_path() const { return m_home / "record.jsonl"; }

    std::vector<Json> log_records_matching(std::string_view part) const
    {
        std::vector<Json> found;
        auto folder = logging::logs_dir();
        if (!folder)
            return found;
        for (auto& record : read_log_records(*folder)) {
            if (record.value("message", "").find(part) != std::string::npos)
                found.push_back(std::move(record));
        }
        return found;
    }

    std::optional<Json> wait_for_log(std::string_view part)
    {
        std::optional<Json> found;
        wait_until([&] {
            auto records = log_records_matching(part);
            if (records.empty())
                return false;
            found = records.front();
            return true;
        });
        return found;
    }

    TempDir m_home;
    ScopedEnv m_env;
    EventLog m_events;
    std::unique_ptr<GatewayRuntimeState> m_state;
    std::unique_ptr<shell::HeadlessShell> m_shell;
    GatewayApp m_app;
};

Json handshake_then(Json actions)
{
    Json reply = Json::array({Json{{"reply", {{"ok", true}, {"data", {{"commands", Json::array()}}}}}}});
    for (auto& action : actions)
        reply.push_back(action);
    return Json{{"commands", {{"capability.list", reply}}}};
}

} // namespace

TEST_F(GatewaySupervisorTest, HandshakeAfterTheReadyFrameThenReady)
{
    start(Json::parse(R"({
        "onStart": [
            {"frame": {"type": "event", "payload": {"name": "early"}}},
            {"frame": {"type": "result", "commandId": "cmd_gateway_runtime_version", "payload": {"ok": false}}},
            {"frame": {"type": "lifecycle", "payload": {"status": "starting"}}}
        ],
        "commands": {
            "runtime.version.get": [
                {"frame": {"type": "event", "commandId": "$commandId", "payload": {"name": "noise"}}},
                {"frame": {"type": "result", "commandId": "other", "payload": {"ok": false}}},
                {"reply": {"ok": true, "data": {"version": "9.9.9"}}}
            ],
            "runtime.health.get": [{"reply": {"ok": true}}]
        }
    })"));
    auto ready = expect_event("gateway:ready");
    auto const pid = ready.payload["pid"].get<std::uint32_t>();
    EXPECT_GT(pid, 0u);

    std::vector<std::string> names;
    for (auto const& event : m_events.all())
        names.push_back(event.name);
    EXPECT_EQ(names, (std::vector<std::string>{"gateway:starting", "gateway:version", "gateway:schema",
                                               "gateway:health", "gateway:capability", "gateway:ready"}));
    EXPECT_EQ(m_events.named("gateway:starting")[0].payload, Json::parse(R"({"status":"starting","attempt":0})"));
    EXPECT_EQ(m_events.named("gateway:version")[0].payload,
              (Json{{"status", "ready"}, {"pid", pid}, {"data", {{"version", "9.9.9"}}}}));
    EXPECT_EQ(m_events.named("gateway:health")[0].payload, (Json{{"status", "ready"}, {"pid", pid}, {"data", nullptr}}));

    auto const snapshot = m_state->snapshot();
    EXPECT_EQ(ready.payload["status"], "ready");
    EXPECT_EQ(ready.payload["attempt"], 0);
    EXPECT_EQ(ready.payload["runtimeInstanceId"], *snapshot.runtime_instance_id);
    EXPECT_EQ(ready.payload["nodeBinary"], node_path());
    EXPECT_EQ(ready.payload["gatewayPath"], fake_gateway_script().string());
    EXPECT_EQ(ready.payload["frame"], Json::parse(R"({"type":"lifecycle","payload":{"status":"ready"}})"));

    EXPECT_EQ(snapshot.status, "ready");
    EXPECT_EQ(snapshot.pid, pid);
    EXPECT_EQ(snapshot.node_binary, node_path());
    EXPECT_EQ(snapshot.version, Json({{"version", "9.9.9"}}));
    EXPECT_EQ(snapshot.schema->at("protocolVersion"), "1");
    EXPECT_EQ(snapshot.health, Json(nullptr));
    EXPECT_TRUE(snapshot.capability->contains("commands"));
    EXPECT_TRUE(m_state->command_tx());

    auto const starts = records_of_kind(record_path(), "start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"], Json::array({fake_gateway_script().string()}));
    auto const& env = starts[0]["env"];
    EXPECT_EQ(env["KELVO_APP_HOME"], logging::app_home_dir()->string());
    EXPECT_EQ(env["KELVO_LOG_DIR"], logging::logs_dir()->string());
    EXPECT_EQ(env["KELVO_NODE_BINARY"], node_path());
    EXPECT_EQ(env["KELVO_GATEWAY_TEMPLATE_EXECUTION_HOST"], "1");
    EXPECT_FALSE(env.contains("KELVO_BUNDLED_SKILLS_ROOT"));
    EXPECT_FALSE(env.contains("KELVO_GATEWAY_BUNDLED_SKILLS_ROOT"));

    std::vector<std::string> sent;
    for (auto const& line : records_of_kind(record_path(), "stdin"))
        sent.push_back(Json::parse(line["line"].get<std::string>())["payload"]["name"]);
    EXPECT_EQ(sent, (std::vector<std::string>{"runtime.version.get", "runtime.schema.get", "runtime.health.get",
                                              "capability.list"}));
}

TEST_F(GatewaySupervisorTest, QueuedCommandsReachTheChildAndJunkOnItsOutputIsReportedAndSkipped)
{
    auto script = handshake_then(Json::parse(R"([
        {"raw": ""}, {"raw": "   "}, {"raw": "not json"},
        {"frame": {"type": "event", "payload": {"name": "after.junk"}}}
    ])"));
    script["defaultCommand"] = Json::parse(R"([{"reply": {"ok": true, "data": {"echo": "$commandId"}}}])");
    start(script);
    auto ready = expect_event("gateway:ready");
    auto const pid = ready.payload["pid"];

    auto failed = expect_event("gateway:failed");
    EXPECT_EQ(failed.payload["status"], "failed");
    EXPECT_EQ(failed.payload["pid"], pid);
    EXPECT_TRUE(failed.payload["error"].get<std::string>().starts_with(
        "Gateway stdout emitted invalid JSON after handshake: "))
        << failed.payload;
    auto forwarded = expect_event("gateway:frame");
    EXPECT_EQ(forwarded.payload["frame"]["payload"]["name"], "after.junk");
    EXPECT_EQ(forwarded.payload["pid"], pid);
    EXPECT_EQ(m_events.named("gateway:failed").size(), 1u); // blank lines are not failures
    EXPECT_EQ(m_state->snapshot().status, "unavailable");

    auto sender = m_state->command_tx();
    ASSERT_TRUE(sender);
    Json const frame{{"type", "command"}, {"commandId", "cmd_test_1"}, {"payload", {{"name", "test.ping"}}}};
    ASSERT_TRUE(sender->send_for(frame.dump(), 1s));
    auto reply = expect_event("gateway:frame", [](Json const& payload) {
        return payload["frame"].value("commandId", "") == "cmd_test_1";
    });
    EXPECT_EQ(reply.payload["frame"]["payload"]["data"]["echo"], "cmd_test_1");
    auto const lines = records_of_kind(record_path(), "stdin");
    EXPECT_EQ(lines.back()["line"], frame.dump());
}

// Senders that write their frames themselves, the loop that finishes what the pipe did not take and queued frames
// all share the child's input: frames larger than the pipe, small ones and ones between, from several threads.
TEST_F(GatewaySupervisorTest, FramesFromManyThreadsEachArriveOnceWholeAndInTheirThreadsOrder)
{
    auto script = handshake_then(Json::array());
    script["defaultCommand"] = Json::parse(R"([{"reply": {"ok": true, "data": null}}])");
    auto timings = supervisor_timings();
    timings.stdin_write = 10s; // a busy machine must not turn a slow reader into a failed write
    start(script, timings);
    (void)expect_event("gateway:ready");

    constexpr int THREADS = 4;
    constexpr int FRAMES = 6;
    std::size_t const sizes[] = {10, 70'000, (1u << 20) + 300'000};
    auto frame_of = [&](int thread, int n) {
        return Json{{"type", "command"},
                    {"commandId", "cmd_t" + std::to_string(thread) + "_" + std::to_string(n)},
                    {"payload", {{"name", "test.blob"}, {"params", {{"blob", std::string(sizes[(thread + n) % 3], char('a' + thread))}}}}}};
    };
    {
        std::vector<std::jthread> senders;
        for (int thread = 0; thread < THREADS; ++thread)
            senders.emplace_back([&, thread] {
                for (int n = 0; n < FRAMES; ++n)
                    EXPECT_TRUE(dispatch_gateway_frame(*m_state, frame_of(thread, n)));
            });
    }
    // Every frame is answered once it is read, and the child records each line before it answers.
    ASSERT_TRUE(wait_until([&] { return m_events.named("gateway:frame").size() >= std::size_t(THREADS * FRAMES); },
                           std::chrono::seconds(30)));
    std::map<int, int> next_of_thread;
    for (auto const& line : records_of_kind(record_path(), "stdin")) {
        auto const text = line["line"].get<std::string>();
        auto const frame = Json::parse(text);
        auto const id = frame["commandId"].get<std::string>();
        if (!id.starts_with("cmd_t"))
            continue; // the handshake's
        int const thread = id[5] - '0';
        int const n = std::stoi(id.substr(7));
        EXPECT_EQ(n, next_of_thread[thread]++) << id << " out of its thread's order";
        EXPECT_EQ(text, frame_of(thread, n).dump()) << id << " changed on the way";
    }
    for (int thread = 0; thread < THREADS; ++thread)
        EXPECT_EQ(next_of_thread[thread], FRAMES);
}

TEST_F(GatewaySupervisorTest, ACrashAfterReadyRestartsAfterTheFirstDelay)
{
    Json script;
    script["runs"] = Json::array({handshake_then(Json::parse(R"([{"crash": "boom from the fake"}])")), Json::object()});
    start(script);
    auto exited = expect_event("gateway:exited");
    EXPECT_EQ(exited.payload, Json::parse(R"({"status":"exited","attempt":1,"reason":"exitCode=1 signal=unsupported"})"));
    auto restarting = expect_event("gateway:restarting");
    EXPECT_EQ(restarting.payload, Json::parse(R"({"status":"restarting","attempt":1,"delayMs":10})"));
    expect_event("gateway:starting", attempt(1));
    auto ready = expect_event("gateway:ready", attempt(1));
    EXPECT_EQ(m_state->snapshot().status, "ready");
    EXPECT_EQ(m_state->snapshot().attempt, 1u);

    // The crash's stack trace went through the stderr reader into the log, as warnings.
    auto trace = wait_for_log("boom from the fake");
    ASSERT_TRUE(trace);
    EXPECT_EQ((*trace)["level"], "warn");
    EXPECT_EQ((*trace)["component"], "gateway-runtime");
    EXPECT_TRUE((*trace)["message"].get<std::string>().starts_with("Gateway stderr: "));
}

TEST_F(GatewaySupervisorTest, GivesUpAfterFiveRestartsHoweverLongTheRunsLasted)
{
    start(handshake_then(Json::parse(R"([{"exit": 0}])")));
    auto gave_up = expect_event("gateway:restartFailed");
    EXPECT_EQ(gave_up.payload, Json::parse(R"({"status":"failed","attempts":5,
        "message":"Gateway runtime restart failed after 5 attempts",
        "reason":"Gateway runtime exited before it became usable."})"));

    std::vector<std::uint64_t> delays;
    for (auto const& event : m_events.named("gateway:restarting"))
        delays.push_back(event.payload["delayMs"]);
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{10, 20, 30, 40, 50}));
    std::vector<std::uint32_t> starts;
    for (auto const& event : m_events.named("gateway:starting"))
        starts.push_back(event.payload["attempt"]);
    EXPECT_EQ(starts, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    auto const exits = m_events.named("gateway:exited");
    ASSERT_EQ(exits.size(), 6u);
    EXPECT_EQ(exits.back().payload["attempt"], 6);
    EXPECT_EQ(exits.back().payload["reason"], "exitCode=0 signal=unsupported");
    EXPECT_EQ(m_events.named("gateway:ready").size(), 6u);
    EXPECT_EQ(m_events.all().back().name, "gateway:restartFailed");

    auto const snapshot = m_state->snapshot();
    EXPECT_EQ(snapshot.status, "unavailable");
    EXPECT_EQ(snapshot.attempt, 5u);
    EXPECT_EQ(snapshot.last_error, "Gateway runtime restart failed after 5 attempts");
    EXPECT_FALSE(m_state->command_tx());
    EXPECT_EQ(records_of_kind(record_path(), "start").size(), 6u);
}

TEST_F(GatewaySupervisorTest, AChildThatDiesBeforeReadyFailsTheStartAndIsReaped)
{
    start(Json::parse(R"({"onStart": [{"exit": 3}]})"));
    auto failed = expect_event("gateway:failed");
    EXPECT_EQ(failed.payload["attempt"], 1);
    EXPECT_EQ(failed.payload["error"], "gateway startup failed stage=ready: Gateway stdout closed before expected "
                                       "frame; child_reaped=exitCode=3 signal=unsupported");
    auto gave_up = expect_event("gateway:restartFailed");
    EXPECT_EQ(gave_up.payload["reason"], "Gateway did not become ready.");
    EXPECT_EQ(m_events.named("gateway:failed").size(), 6u);
    EXPECT_TRUE(m_events.named("gateway:ready").empty());
}

TEST_F(GatewaySupervisorTest, DisabledBySettingStartsNothing)
{
    m_env.set("KELVO_DISABLE_GATEWAY_RUNTIME", "TRUE");
    start(Json::object());
    auto disabled = expect_event("gateway:disabled");
    EXPECT_EQ(disabled.payload, Json::parse(R"({"status":"disabled"})"));
    stop();
    EXPECT_EQ(m_events.size(), 1u) << m_events.dump();
    EXPECT_TRUE(records_of_kind(record_path(), "start").empty());
    EXPECT_EQ(m_state->snapshot().status, "disabled");
    EXPECT_TRUE(m_state->snapshot().disabled);
}

TEST_F(GatewaySupervisorTest, ReadyWaitEndsAtItsLimitOrAtJunk)
{
    struct Row {
        char const* name;
        char const* script;
        std::chrono::milliseconds ready_read;
        std::string error;
    };
    std::vector<Row> const rows = {
        {"never ready", R"({"ready": false, "onStart": [{"frame": {"type": "event"}}]})", 1500ms,
         "gateway startup failed stage=ready: timed out waiting for Gateway frame; child_reaped=" + std::string(KILLED)},
        {"junk before ready", R"({"onStart": [{"raw": "garbage"}]})", 10s,
         "gateway startup failed stage=ready: Gateway stdout emitted invalid JSON frame: "},
        {"empty line before ready", R"({"onStart": [{"raw": ""}]})", 10s,
         "gateway startup failed stage=ready: Gateway stdout emitted invalid JSON frame: "},
        {"ready frame nested too deep",
         R"({"ready": false, "onStart": [{"deep": {"levels": 200000,
             "frame": {"type": "lifecycle", "payload": {"status": "ready"}, "x": "$deep"}}}]})",
         10s, "gateway startup failed stage=ready: Gateway stdout emitted invalid JSON frame: nested deeper than 512 levels"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto timings = supervisor_timings();
        timings.ready_read = row.ready_read;
        timings.restart_delays.fill(30s); // one run per row: the stop ends the back-off
        m_events.clear();
        start(Json::parse(row.script), timings);
        auto failed = expect_event("gateway:failed");
        auto const error = failed.payload["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with(row.error)) << error;
        EXPECT_TRUE(error.ends_with("; child_reaped=" + std::string(KILLED))) << error;
        stop();
    }
}

TEST_F(GatewaySupervisorTest, AFailedHandshakeStepFailsTheStartAndSendsNothingAfterIt)
{
    struct Row {
        char const* command;
        char const* actions;
        std::size_t sent;
        std::string error;
    };
    std::vector<Row> const rows = {
        {"runtime.version.get", R"([{"replyError": {"message": "nope"}}])", 1,
         "stage=version: gateway handshake command runtime.version.get returned error: nope"},
        {"runtime.version.get", R"([{"replyError": {"code": "x"}}])", 1,
         "stage=version: gateway handshake command runtime.version.get returned error: unknown error"},
        {"runtime.schema.get", R"([{"reply": {"ok": false, "error": {"message": "bad schema"}}}])", 2,
         "stage=schema: gateway handshake command runtime.schema.get failed: bad schema"},
        {"runtime.schema.get", R"([{"reply": {"data": 1}}])", 2,
         "stage=schema: gateway handshake command runtime.schema.get failed: unknown error"},
        {"runtime.health.get", R"([{"silent": true}])", 3, "stage=health: timed out waiting for Gateway frame"},
        {"capability.list", R"([{"replyNoPayload": true}])", 4,
         "stage=capability: gateway result missing payload for capability.list"},
        {"runtime.version.get",
         R"([{"deep": {"levels": 200000,
             "frame": {"type": "result", "commandId": "$commandId", "payload": {"ok": true, "data": "$deep"}}}}])",
         1, "stage=version: Gateway stdout emitted invalid JSON frame: nested deeper than 512 levels"},
    };
    auto timings = supervisor_timings();
    timings.handshake_read = 1s;
    timings.restart_delays.fill(30s); // one run per row: the stop ends the back-off
    for (auto const& row : rows) {
        SCOPED_TRACE(row.error);
        m_events.clear();
        std::filesystem::remove(record_path());
        start(Json{{"commands", {{row.command, Json::parse(row.actions)}}}}, timings);
        auto failed = expect_event("gateway:failed");
        EXPECT_EQ(failed.payload["error"],
                  "gateway startup failed " + row.error + "; child_reaped=" + std::string(KILLED));
        stop();
        EXPECT_EQ(records_of_kind(record_path(), "stdin").size(), row.sent);
        EXPECT_TRUE(m_events.named("gateway:ready").empty());
    }
}

TEST_F(GatewaySupervisorTest, ARestartRequestEndsTheRunAndKillsTheChildTree)
{
    start(handshake_then(Json::parse(R"([{"grandchild": true}])")));
    auto ready = expect_event("gateway:ready");
    auto const pid = ready.payload["pid"].get<std::int64_t>();
    ASSERT_TRUE(wait_until([&] { return !records_of_kind(record_path(), "grandchild").empty(); }));
    auto const grandchild = records_of_kind(record_path(), "grandchild")[0]["child"].get<std::int64_t>();
    EXPECT_FALSE(process_is_gone(grandchild));

    request_gateway_restart(*m_state, "test restart");
    auto exited = expect_event("gateway:exited");
    EXPECT_EQ(exited.payload["reason"], "restart_requested=test restart " + std::string(KILLED));
    EXPECT_TRUE(process_is_gone(pid));
    EXPECT_TRUE(wait_until([&] { return process_is_gone(grandchild); }));
    expect_event("gateway:ready", attempt(1));
}

TEST_F(GatewaySupervisorTest, StoppingKillsTheTreeAndEndsQuietly)
{
    start(handshake_then(Json::parse(R"([{"grandchild": true}])")));
    auto ready = expect_event("gateway:ready");
    auto const pid = ready.payload["pid"].get<std::int64_t>();
    ASSERT_TRUE(wait_until([&] { return !records_of_kind(record_path(), "grandchild").empty(); }));
    auto const grandchild = records_of_kind(record_path(), "grandchild")[0]["child"].get<std::int64_t>();
    auto const events_before = m_events.size();

    auto const began = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_TRUE(process_is_gone(pid));
    EXPECT_TRUE(wait_until([&] { return process_is_gone(grandchild); }));
    EXPECT_EQ(m_events.size(), events_before) << m_events.dump();
}

TEST_F(GatewaySupervisorTest, StderrLinesAreLoggedByTagAndDecodedLossily)
{
    m_env.set("KELVO_DEBUG", "1");
    start(Json::parse(R"({"onStart": [
        {"stderr": "plain trouble"},
        {"stderr": "[kelvo-provider] {\"event\":\"provider.retry_wait\"}"},
        {"stderr": "[kelvo-provider] {\"event\":\"provider.started\"}"},
        {"stderr": "[kelvo-cua] not json"},
        {"stderrHex": "62616420fffe0a"},
        {"stderr": "after the bad bytes"}
    ]})"));
    auto ready = expect_event("gateway:ready");
    auto last = expect_event("gateway:debug",
                             [](Json const& payload) { return payload["message"] == "after the bad bytes"; });
    EXPECT_EQ(last.payload["pid"], ready.payload["pid"]);
    EXPECT_EQ(last.payload["source"], "gateway-stderr");

    struct Row {
        std::string line;
        char const* level;
    };
    std::vector<Row> const rows = {
        {"plain trouble", "warn"},
        {R"([kelvo-provider] {"event":"provider.retry_wait"})", "warn"},
        {R"([kelvo-provider] {"event":"provider.started"})", "info"},
        {"[kelvo-cua] not json", "warn"},
        {"bad \xEF\xBF\xBD\xEF\xBF\xBD", "warn"},
        {"after the bad bytes", "warn"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto record = wait_for_log("Gateway stderr: " + row.line);
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)["message"], "Gateway stderr: " + row.line);
        EXPECT_EQ((*record)["level"], row.level);
        EXPECT_EQ((*record)["event"], std::string("gateway.") + row.level);
        EXPECT_TRUE(m_events.wait_for("gateway:debug", 0, [&](Json const& payload) {
            return payload["message"] == row.line;
        }, 0ms));
    }
}

TEST_F(GatewaySupervisorTest, AStderrLineWithoutAnEndIsCutToOneWarningAndTheReaderGoesOn)
{
    start(handshake_then(Json::parse(R"([{"stderrNoEnd": 3000000}, {"stderr": " and its end"},
                                         {"stderr": "the next line"}])")));
    expect_event("gateway:ready");
    auto const next = wait_for_log("Gateway stderr: the next line");
    ASSERT_TRUE(next);
    auto const cut = log_records_matching("Gateway stderr line cut at 65536 bytes, the rest dropped: yyy");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0]["level"], "warn");
    EXPECT_TRUE(log_records_matching("and its end").empty()) << "the rest of the cut line is dropped";
}

TEST_F(GatewaySupervisorTest, AChildThatStopsReadingHitsTheWriteDeadline)
{
    start(handshake_then(Json::parse(R"([{"stopReadingStdin": true}])")));
    auto ready = expect_event("gateway:ready");
    std::string frame = R"({"commandId":"cmd_big","payload":{"name":"big.frame","params":{"blob":")";
    frame.append(2'000'000, 'z');
    frame += R"("}},"type":"command"})";
    auto sender = m_state->command_tx();
    ASSERT_TRUE(sender);
    ASSERT_TRUE(sender->send_for(frame, 1s));

    auto failed = expect_event("gateway:failed");
    auto const error = failed.payload["error"].get<std::string>();
    EXPECT_EQ(failed.payload["pid"], ready.payload["pid"]);
    EXPECT_TRUE(error.starts_with("Gateway stdin command write failed: Gateway stdin write timed out (bytes_written="))
        << error;
    EXPECT_TRUE(error.ends_with("/" + std::to_string(frame.size()) +
                                ", frame_type=command, command=big.frame, commandId=cmd_big)"))
        << error;
    auto exited = expect_event("gateway:exited");
    EXPECT_EQ(exited.payload["reason"], "restart_requested=" + error + " " + std::string(KILLED));
    EXPECT_EQ(exited.payload["attempt"], 1);
}

TEST_F(GatewaySupervisorTest, DiscoveryFailuresAreRetriedWithTheirTexts)
{
    m_env.unset("KELVO_GATEWAY_STDIO_PATH");
    start(Json::object());
    auto failed = expect_event("gateway:failed");
    EXPECT_EQ(failed.payload, Json::parse(R"({"status":"failed","attempt":1,"error":"local Gateway stdio entry not found"})"));
    expect_event("gateway:restarting", attempt(1));
    stop();

    // A configured Node.js that is not there is probed and passed over; only the choice is recorded.
    m_events.clear();
    m_env.set("KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string());
    m_env.set("KELVO_NODE_BINARY", (m_home / "missing" / "node").string());
    m_env.set("NODE_BINARY", node_path());
    start(Json::object());
    auto ready = expect_event("gateway:ready");
    EXPECT_EQ(ready.payload["nodeBinary"], node_path());
    auto chosen = wait_for_log("Gateway Node candidate passed startup probe node=" + node_path());
    ASSERT_TRUE(chosen);
    EXPECT_EQ((*chosen)["level"], "info");
    // The record's text ends with the version.
    auto const text = (*chosen)["message"].get<std::string>();
    auto const version = text.substr(text.rfind(" version=") + 9);
    EXPECT_FALSE(version.empty() || version.find(' ') != std::string::npos) << text;
    EXPECT_TRUE(log_records_matching("Gateway Node candidate failed startup probe").empty())
        << "a probe that failed before one passed is no warning";
}
