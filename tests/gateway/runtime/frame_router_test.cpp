// The frame router on frames handed to it directly and read from their lines: which waiter each reply reaches and
// with what value, which frames reach the interface and as which event, the diagnostics that lifecycle and error
// frames change, the pid check of control frames and the outcomes handed to the template subsystems.
#include "core/command_state/pending_response_registries.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/reply_resolution.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/stdout_lines.h"
#include "runtime/runtime.h"
#include "shell/headless_shell.h"
#include "support/ready_json.h"
#include "support/str_cat.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace gateway_runtime;
using namespace std::chrono_literals;

namespace {

// Frames go into the router in two ways, as parsed JSON or as raw text lines, and the tests
// compare what comes out on three sides: pending waiters, interface events and the state's
// diagnostics. A fixture owns a headless shell whose callbacks record events, and a runtime state
// that starts out ready. A waiter has to be registered before its frame is routed and probed
// afterwards, because a probe does not wait. The route table is replayed through both ways in, so
// the two must agree; the other tests cover text sharing, channels, send acceptance, control
// handlers and digests.
constexpr std::uint32_t PID = 4242;

// Picks the registry in which a test leaves its waiter. None means that no waiter is registered,
// so nothing can be delivered in such a row.
enum class Family { None, Session, Workspace, GitBranches, McpEditable, ManagedSkill, AttachmentParse, Config, RuntimeDeps };

// What reached a waiter: as JSON, {"ok": value} or {"error": text or failure record}; and the ready text, when the
// value came as one.
struct Delivered {
    // Filled for both kinds of value, so a test can compare the content without knowing whether it
    // came as a value or as text.
    Json json;
    // Kept beside the parsed form because a check for shared text needs the original characters,
    // which parsing would lose.
    std::optional<ReadyJson> ready{};
};

// The wrapper keeps a delivered null apart from no delivery: a null value becomes {"ok":null},
// while a waiter that got nothing has no Delivered at all.
Delivered ok_of(Json const& value) { return Delivered{.json = Json{{"ok", value}}}; }

Delivered ok_of(command_state::ReplyData const& value)
{
    // The ready text is parsed for the comparison and also handed on, so the caller can tell that
    // this alternative was the one used.
    if (auto const* ready = std::get_if<ReadyJson>(&value))
        return Delivered{.json = Json{{"ok", Json::parse(ready->text())}}, .ready = *ready};
    return ok_of(std::get<Json>(value));
}

template <class Reply>
Delivered as_delivered(Reply const& reply)
{
    // A bare Json reply has no failure side, so even a failure object inside it is reported under
    // "ok". The other two branches test the reply first and take either its value or its error.
    if constexpr (std::is_same_v<Reply, Json>) {
        return ok_of(reply);
    } else if constexpr (std::is_same_v<Reply, command_state::SessionResponse>) {
        if (reply)
            return ok_of(*reply);
        // A session error is a record, not a text. Dumping and parsing it again gives a plain Json
        // whatever JSON type to_json returns, ready to compare with the table's parsed text.
        return Delivered{.json = Json{{"error", Json::parse(reply.error().to_json().dump())}}};
    } else {
        if (reply)
            return ok_of(*reply);
        return Delivered{.json = Json{{"error", reply.error()}}};
    }
}

// Leaves a waiter for `id` in the family's registry; the returned probe reports what reached it, if anything.
template <class Reply>
std::function<std::optional<Delivered>()> wait_in(command_state::PendingResponses<Reply>& registry,
                                                  std::string const& id)
{
    // The two ends of one slot part here: the sender goes to the registry, where the router finds
    // it by id, and the receiver stays with the probe.
    auto [sender, receiver] = runtime::make_reply_slot<Reply>();
    // A refused registration is reported here, where the cause is plain, and not only later as a
    // reply that never came.
    EXPECT_TRUE(registry.insert(id, std::move(sender)));
    // std::function needs a callable that can be copied. Holding the receiver through a shared
    // pointer meets that even if the receiver itself can only be moved.
    auto shared = std::make_shared<runtime::ReplyReceiver<Reply>>(std::move(receiver));
    // The registry is captured by reference and the id by value, so the registry must outlive the
    // probe while the caller's string need not.
    return [shared, &registry, id]() -> std::optional<Delivered> {
        // With a zero wait, the reply must already be in the slot when the probe runs. This holds
        // the router to delivering before its call returns.
        auto got = shared->wait_for(0ms);
        // Runs whether or not a reply came, so a waiter that is meant to get nothing does not stay
        // in the registry for later rows and tests.
        registry.remove(id);
        if (!got)
            return std::nullopt;
        return as_delivered(*got);
    };
}

// Whether `part` is a piece of `whole`'s own text, not a copy of it.
bool lies_within(ReadyJson const& part, ReadyJson const& whole)
{
    // Compares addresses, not characters. A part that starts at offset 40 and is 10 long fits in a
    // text of 100, since 40 >= 0 and 50 <= 100; an equal text in another buffer does not count.
    return part.text().data() >= whole.text().data() &&
           part.text().data() + part.text().size() <= whole.text().data() + whole.text().size();
}

std::function<std::optional<Delivered>()> wait_for_reply(Family family, std::string const& id)
{
    using namespace command_state;
    switch (family) {
    case Family::None:
        // Gives callers a probe in this case too, so they can run the same steps for rows with and
        // without a waiter.
        return [] { return std::optional<Delivered>(); };
    case Family::Session:
        return wait_in(pending_session_response_state(), id);
    case Family::Workspace:
        return wait_in(pending_workspace_response_state(), id);
    case Family::GitBranches:
        return wait_in(pending_git_branches_response_state(), id);
    case Family::McpEditable:
        return wait_in(pending_mcp_editable_response_state(), id);
    case Family::ManagedSkill:
        return wait_in(pending_managed_skill_response_state(), id);
    case Family::AttachmentParse:
        return wait_in(pending_attachment_parse_response_state(), id);
    case Family::Config:
        return wait_in(pending_config_response_state(), id);
    case Family::RuntimeDeps:
        return wait_in(pending_runtime_deps_response_state(), id);
    }
    // The switch covers each enumerator. A new Family value without a case of its own would arrive
    // here, which is undefined behaviour, so add both together.
    std::unreachable();
}

// Gives each test a fresh shell and state, joined by m_app, the form in which the router takes
// them. Both callbacks capture this, so the fixture has to outlive whatever can still emit through
// the shell.
class FrameRouterTest : public ::testing::Test {
protected:
    // Events written already are read back for the checks, and kept as they came.
    FrameRouterTest()
        : m_shell(
              runtime::Runtime::create(),
              [this](std::string_view event, OrderedJson const& payload) {
                  // This overload gets events whose payload is a JSON value. It is stored as plain
                  // Json, so key order plays no part in later comparisons.
                  m_events.push_back(Json{{"event", event}, {"payload", payload}});
              },
              [this](std::string_view event, ReadyJson const& payload) {
                  // A payload that comes as finished text is parsed into the same record shape, so
                  // checks on m_events need not know which callback was used.
                  m_events.push_back(Json{{"event", event}, {"payload", Json::parse(payload.text())}});
                  // The text itself is kept as well, because the sharing tests ask whether the
                  // waiter's answer lies inside these very characters.
                  m_ready_events.push_back(payload);
              })
    {
        // Records PID as the current child and sets the status to "ready". The control frame test
        // relies on the first, and the rejection test on the second, as it expects the status to
        // stay unchanged.
        m_state.mark_ready(PID, "node", "gateway.mjs");
    }
    // A destructor's body runs before the members are destroyed, so the runtime is shut down while
    // the shell, the state and the event vectors still exist.
    ~FrameRouterTest() override { m_shell.runtime().shutdown(); }

    // Parses before the router is called, so this way in skips the line reader altogether.
    // Malformed text throws here, in the test, and never reaches the router.
    void route(std::string_view frame) { emit_gateway_observed_frame(m_app, PID, Json::parse(frame)); }
    void read_line(std::string_view line)
    {
        // The text is passed on unparsed, marked as a complete line, so reading the JSON is left
        // to the handler under test. Each line given here must be reported back as true.
        EXPECT_TRUE(handle_gateway_stdout_line(m_app, PID, LineView{.status = LineStatus::Line, .text = line}));
    }

    // Every route case, given as a frame or as the Gateway's line: the waiter gets what is listed, the interface the
    // listed events.
    enum class Given { Frame, Line };
    void expect_each_route_case(Given given);

    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (auto const& event : m_events)
            names.push_back(event["event"]);
        return names;
    }

    // Declared before m_shell on purpose. Members are destroyed in reverse order, so the vectors
    // that the shell's callbacks write to outlive the shell.
    std::vector<Json> m_events;
    // Holds the ready payloads alone, while m_events also has an entry for each of them. Indexes
    // in the two vectors therefore match only when no plain event came between.
    std::vector<ReadyJson> m_ready_events;
    shell::HeadlessShell m_shell;
    GatewayRuntimeState m_state;
    GatewayApp m_app{.shell = &m_shell, .state = &m_state};
};

// One frame with everything expected from it. An empty delivered text means nothing reached the
// waiter, which differs from {"ok":null}, where the waiter was given a null.
struct RouteCase {
    char const* name;
    char const* frame;
    Family family;                    // whose waiter for the frame's commandId is there
    char const* delivered;            // JSON of what reached it ({"ok":...} / {"error":...}), "" for nothing
    std::vector<std::string> events;  // interface events, in order
};

// The prefix of commandId picks the registry, up to and including its last underscore, so
// "cmd_desktop_workspacex_1_1" misses the workspace one. Of the frames passed on, those of type
// "error" appear as gateway:failed, while a result with ok false stays gateway:frame. A consumed
// frame has an empty event list even when its waiter gets an error. Give each new row its own
// command id.
std::vector<RouteCase> const ROUTE_CASES = {
    {"workspace result without data: delivered null and forwarded",
     R"({"type":"result","commandId":"cmd_desktop_workspace_list_1_1","payload":{"ok":true}})", Family::Workspace,
     R"({"ok":null})", {"gateway:frame"}},
    {"workspace error frame: delivered and reported as failed",
     R"({"type":"error","commandId":"cmd_desktop_workspace_list_1_2","error":{"message":"boom"}})", Family::Workspace,
     R"({"error":"boom"})", {"gateway:failed"}},
    {"workspace not ok without error: default text",
     R"({"type":"result","commandId":"cmd_desktop_workspace_x_1_3","payload":{"ok":false}})", Family::Workspace,
     R"({"error":"Gateway workspace command failed"})", {"gateway:frame"}},
    {"workspace turn-recovery code prefixes its message",
     R"({"type":"result","commandId":"cmd_desktop_workspace_x_1_4","payload":{"ok":false,"error":{"code":"agent-core.turn_recovery.gone","message":"m"}}})",
     Family::Workspace, R"({"error":"agent-core.turn_recovery.gone: m"})", {"gateway:frame"}},
    {"workspace event is only forwarded",
     R"({"type":"event","commandId":"cmd_desktop_workspace_x_1_5","payload":{"name":"x"}})", Family::Workspace, "",
     {"gateway:frame"}},
    {"display page reply never reaches the interface",
     R"({"type":"result","commandId":"cmd_desktop_session_display_page_1_1","payload":{"ok":true,"data":{"p":1}}})",
     Family::Session, R"({"ok":{"p":1}})", {}},
    {"display reply without a waiter is still consumed",
     R"({"type":"result","commandId":"cmd_desktop_session_display_search_1_2","payload":{"ok":true}})", Family::None,
     "", {}},
    {"display event is consumed too",
     R"({"type":"event","commandId":"cmd_desktop_session_display_context_1_3","payload":{"name":"x"}})",
     Family::Session, "", {}},
    {"session list not ok: default failure, forwarded",
     R"({"type":"result","commandId":"cmd_desktop_session_list_1_4","payload":{"ok":false}})", Family::Session,
     R"({"error":{"code":"gateway.session_query.failed","message":"Gateway session query failed","retryable":false}})",
     {"gateway:frame"}},
    {"session error with an empty code gets the default code",
     R"({"type":"error","commandId":"cmd_desktop_session_list_1_7","error":{"code":"","message":"m"}})",
     Family::Session, R"({"error":{"code":"gateway.session_query.failed","message":"m","retryable":false}})",
     {"gateway:failed"}},
    {"session initializing code is retryable",
     R"({"type":"error","commandId":"cmd_desktop_session_load_1_5","error":{"code":"runtime-gateway.initializing","message":"wait"}})",
     Family::Session, R"({"error":{"code":"runtime-gateway.initializing","message":"wait","retryable":true}})",
     {"gateway:failed"}},
    {"session retryable flag wins over the code",
     R"({"type":"error","commandId":"cmd_desktop_session_create_1_6","error":{"code":"runtime-gateway.initializing","retryable":false}})",
     Family::Session,
     R"({"error":{"code":"runtime-gateway.initializing","message":"Gateway session query failed","retryable":false}})",
     {"gateway:failed"}},
    {"MCP editable reply is consumed",
     R"({"type":"result","commandId":"cmd_desktop_mcp_editable_1_1","payload":{"ok":true}})", Family::McpEditable,
     R"({"ok":null})", {}},
    {"MCP editable error is consumed with its default",
     R"({"type":"error","commandId":"cmd_desktop_mcp_editable_1_2"})", Family::McpEditable,
     R"({"error":"Gateway MCP editable config command failed"})", {}},
    {"managed skill error is consumed as the managed-skill text",
     R"({"type":"error","commandId":"cmd_desktop_managed_skill_1_1","error":{"code":"c.d","message":"m"}})",
     Family::ManagedSkill, R"({"error":"managed_skill.error.c.d::m"})", {}},
    {"hook result not ok without error",
     R"({"type":"result","commandId":"cmd_desktop_hook_1_2","payload":{"ok":false}})", Family::ManagedSkill,
     R"({"error":"managed_skill.error.gateway.managed_skill.failed::Gateway managed skill command failed"})", {}},
    {"steer event goes on to the interface",
     R"({"type":"event","commandId":"cmd_desktop_steer_1_3","payload":{"name":"x"}})", Family::ManagedSkill, "",
     {"gateway:frame"}},
    {"config without data gets an empty object and is forwarded",
     R"({"type":"result","commandId":"cmd_desktop_config_get_1_1","payload":{"ok":true}})", Family::Config,
     R"({"ok":{}})", {"gateway:frame"}},
    {"git branches without data",
     R"({"type":"result","commandId":"cmd_desktop_git_branches_1_1","payload":{"ok":true}})", Family::GitBranches,
     R"({"ok":{"branches":[],"gitRoot":""}})", {"gateway:frame"}},
    {"git branches error default",
     R"({"type":"error","commandId":"cmd_desktop_git_branches_1_2"})", Family::GitBranches,
     R"({"error":"Gateway git.list_branches failed"})", {"gateway:failed"}},
    {"attachment parse without data",
     R"({"type":"result","commandId":"cmd_desktop_attachment_parse_1_1","payload":{"ok":true}})",
     Family::AttachmentParse,
     R"({"ok":{"parseError":"Gateway attachment.parse returned an empty result","parseErrorCode":"gateway.attachment.empty_result","parseStatus":"error","status":"error"}})",
     {"gateway:frame"}},
    {"attachment parse failure object",
     R"({"type":"result","commandId":"cmd_desktop_attachment_parse_1_2","payload":{"ok":false,"error":{"code":"too.big"}}})",
     Family::AttachmentParse,
     R"({"ok":{"parseError":"Gateway attachment.parse failed","parseErrorCode":"too.big","parseStatus":"error","status":"error"}})",
     {"gateway:frame"}},
    {"runtime deps result not ok keeps its data",
     R"({"type":"result","commandId":"cmd_desktop_runtime_deps_status_1_1","payload":{"ok":false,"data":{"ok":false,"why":"x"}}})",
     Family::RuntimeDeps, R"({"ok":{"ok":false,"why":"x"}})", {"gateway:frame"}},
    {"runtime deps result without data",
     R"({"type":"result","commandId":"cmd_desktop_runtime_deps_status_1_2","payload":{"ok":true}})",
     Family::RuntimeDeps, R"({"ok":{"ok":false}})", {"gateway:frame"}},
    {"runtime deps error without error object",
     R"({"type":"error","commandId":"cmd_desktop_runtime_deps_status_1_3"})", Family::RuntimeDeps,
     R"({"ok":{"error":{"code":"gateway.runtime_deps.failed","message":"Gateway runtime deps command failed"},"ok":false}})",
     {"gateway:failed"}},
    {"runtime deps status event delivers its data",
     R"({"type":"event","commandId":"cmd_desktop_runtime_deps_status_1_4","payload":{"name":"runtime.deps.status","data":{"s":1}}})",
     Family::RuntimeDeps, R"({"ok":{"s":1}})", {"gateway:frame"}},
    {"runtime deps progress event delivers nothing",
     R"({"type":"event","commandId":"cmd_desktop_runtime_deps_status_1_5","payload":{"name":"runtime.deps.progress","data":{}}})",
     Family::RuntimeDeps, "", {"gateway:frame"}},
    {"a reply under an unknown prefix reaches no registry",
     R"({"type":"result","commandId":"cmd_desktop_workspacex_1_1","payload":{"ok":true}})", Family::Workspace, "",
     {"gateway:frame"}},
    {"a numeric command id matches no prefix",
     R"({"type":"result","commandId":7,"payload":{"ok":true}})", Family::None, "", {"gateway:frame"}},
    {"lifecycle ready is forwarded", R"({"type":"lifecycle","payload":{"status":"ready"}})", Family::None, "",
     {"gateway:frame"}},
    {"a bare number is forwarded", "5", Family::None, "", {"gateway:frame"}},
    {"an unknown control frame is forwarded", R"({"type":"control","name":"something.else"})", Family::None, "",
     {"gateway:frame"}},
};

} // namespace

void FrameRouterTest::expect_each_route_case(Given given)
{
    for (auto const& row : ROUTE_CASES) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so the events of the row before would otherwise be counted
        // with this one's.
        m_events.clear();
        Json const frame = Json::parse(row.frame);
        // The checks run from left to right so that a frame such as the bare 5 is never indexed by
        // key. Frames without a text id get a placeholder, which is harmless because those rows
        // use Family::None and register nothing.
        std::string id = frame.is_object() && frame.contains("commandId") && frame["commandId"].is_string()
                             ? frame["commandId"].get<std::string>()
                             : "unused";
        // Must come before the frame is routed: a reply that finds no waiter is not kept for one
        // that registers later.
        auto probe = wait_for_reply(row.family, id);
        if (given == Given::Frame)
            route(row.frame);
        else
            read_line(row.frame);
        // Probing also takes the waiter out of its registry, so it is done for each row before any
        // check can leave the function.
        auto delivered = probe();
        // Tests the first character of the expected text, which is the terminating zero when the
        // row expects no delivery.
        if (*row.delivered) {
            // A fatal check, because the next one dereferences the value. It returns from this
            // helper, so the rows after a failing one are not run.
            ASSERT_TRUE(delivered);
            // A waited answer whose data passes through may arrive as the text its value serialises to.
            EXPECT_EQ(delivered->json, Json::parse(row.delivered));
        } else {
            // The message is built only when the check fails, that is when a value did arrive, so
            // the dereference in it is valid.
            EXPECT_FALSE(delivered) << delivered->json.dump();
        }
        EXPECT_EQ(event_names(), row.events);
        if (!m_events.empty()) {
            // Rows that expect no event skip these checks. For the others the event carries the
            // pid of the stream and the frame with nothing removed, including fields the router
            // has already used.
            EXPECT_EQ(m_events.back()["payload"]["pid"], PID);
            EXPECT_EQ(m_events.back()["payload"]["frame"], frame) << "the whole frame as received";
        }
    }
}

TEST_F(FrameRouterTest, RepliesReachTheirWaiterAndTheInterfaceAsListed)
{
    expect_each_route_case(Given::Frame);
}

TEST_F(FrameRouterTest, ErrorFramesMarkTheDiagnosticsUnavailable)
{
    // Without a commandId the error belongs to the Gateway itself and not to one command, so it
    // changes the recorded status.
    route(R"({"type":"error","error":{"message":"bad thing"}})");
    EXPECT_EQ(m_state.snapshot().status, "unavailable");
    EXPECT_EQ(m_state.snapshot().last_error, "bad thing");
    // The message is a number here, so it cannot serve as the error text and the default one
    // replaces it. The earlier "bad thing" must not remain.
    route(R"({"type":"error","error":{"message":7}})");
    EXPECT_EQ(m_state.snapshot().last_error, "gateway error frame");
    ASSERT_EQ(m_events.size(), 2u);
    // The event says "failed" where the diagnostics say "unavailable". The two words are separate,
    // and the interface sees the first in this payload.
    EXPECT_EQ(m_events[0]["payload"], Json::parse(R"({"status":"failed","pid":4242,"frame":{"type":"error","error":{"message":"bad thing"}}})"));
}

TEST_F(FrameRouterTest, ACommandsRejectionLeavesTheDiagnosticsAlone)
{
    // Neither command has a waiter here, and the second one's id falls under the workspace prefix.
    // In both cases the id alone is enough to keep the error out of the diagnostics.
    char const* const rejections[] = {
        R"({"type":"error","commandId":"cmd_desktop_background_stop_1_1","error":{"message":"no such task"}})",
        R"({"type":"error","commandId":"cmd_desktop_workspace_turn_states_1_2","error":{"message":"late"}})",
    };
    for (char const* rejection : rejections) {
        SCOPED_TRACE(rejection);
        m_events.clear();
        route(rejection);
        // This is still the status set by the fixture's constructor, so the check shows that the
        // rejection left it untouched.
        EXPECT_EQ(m_state.snapshot().status, "ready");
        EXPECT_EQ(m_state.snapshot().last_error, std::nullopt);
        ASSERT_EQ(event_names(), std::vector<std::string>{"gateway:failed"});
        EXPECT_EQ(m_events[0]["payload"]["frame"], Json::parse(rejection));
    }
    // An empty or non-text identifier names no command.
    route(R"({"type":"error","commandId":"","error":{"message":"empty id"}})");
    EXPECT_EQ(m_state.snapshot().last_error, "empty id");
    route(R"({"type":"error","commandId":7,"error":{"message":"numeric id"}})");
    EXPECT_EQ(m_state.snapshot().status, "unavailable");
    EXPECT_EQ(m_state.snapshot().last_error, "numeric id");
}

// A configuration or session answer someone waits for is serialised once: the caller and the page's event get the
// same text, the text the value would have had. A reply nobody waits for is left as it is.
TEST_F(FrameRouterTest, AWaitedConfigOrSessionAnswerIsSerialisedOnceForItsCallerAndTheEvent)
{
    struct Row {
        char const* name;
        Family family;
        char const* prefix;
    };
    Row const rows[] = {{"config, waited for", Family::Config, "cmd_desktop_config_get_"},
                        {"config, nobody waits", Family::None, "cmd_desktop_config_get_"},
                        {"session list, waited for", Family::Session, "cmd_desktop_session_list_"},
                        {"session load, waited for", Family::Session, "cmd_desktop_session_load_"},
                        {"session list, nobody waits", Family::None, "cmd_desktop_session_list_"}};
    // The blob is 64 << 10, or 65536, characters long. The inner braces of "list" make an array,
    // because its elements are not name and value pairs, so the data also covers a null inside an
    // array.
    Json const data{{"blob", std::string(std::size_t{64} << 10, 'x')}, {"n", 1}, {"list", {"a", nullptr}}};
    int made = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        bool const waited = row.family != Family::None;
        m_events.clear();
        m_ready_events.clear();
        // The counter gives each row its own id, such as "cmd_desktop_config_get_shared_1", so no
        // row can pick up another's reply.
        std::string const id = str_cat(row.prefix, "shared_", ++made);
        auto probe = wait_for_reply(row.family, id);
        // The counter is never reset, so the test works with the difference across one call. Read
        // it as late as possible, or other work would be counted too.
        auto const before = ready_json::serialisations();
        route(Json{{"type", "result"}, {"commandId", id}, {"payload", {{"ok", true}, {"data", data}}}}.dump());
        // The dump that builds the test frame also falls between the two readings. The rows
        // without a waiter expect 0, so that dump must not count as a ready text being made.
        EXPECT_EQ(ready_json::serialisations() - before, waited ? 1u : 0u);
        ASSERT_EQ(event_names(), std::vector<std::string>{"gateway:frame"});
        auto const& event_data = m_events[0]["payload"]["frame"]["payload"]["data"];
        auto const delivered = probe();
        if (!waited) {
            EXPECT_EQ(event_data, data);
            continue;
        }
        EXPECT_EQ(event_data, data);
        // The first operand guards the second: without a delivery there is no ready field to look
        // at.
        ASSERT_TRUE(delivered && delivered->ready);
        EXPECT_EQ(delivered->ready->text(), data.dump());
        // Exactly one event must have come through the ready text callback. This also makes the
        // index in the next check valid.
        ASSERT_EQ(m_ready_events.size(), 1u);
        EXPECT_TRUE(lies_within(*delivered->ready, m_ready_events[0])) << "one text for the caller and the event";
    }
}

// The same frames read from the Gateway's lines, as the stream loop reads them: a reply's data read straight into
// its text changes nothing that reaches a waiter or the interface.
TEST_F(FrameRouterTest, RepliesReadFromTheirLinesReachTheirWaiterAndTheInterfaceAsListed)
{
    expect_each_route_case(Given::Line);
}

// A waited answer read from its line is written once, straight from the line's text, as the text its value would
// have serialised to, for the caller and the event alike; every other reply's data reaches both as its value.
TEST_F(FrameRouterTest, AWaitedAnswerReadFromItsLineIsWrittenOnceAsItsValueWouldBe)
{
    struct Row {
        char const* name;
        Family family;
        char const* prefix;
        char const* payload; // around DATA
        // True when the waiter and the event are to get one common text. It is false both when
        // nobody waits and when the reply is not ok.
        bool shared;
    };
    std::string const data = R"({"sessions":[{"sessionId":"s-1","title":"Caf\u00e9 \"notes\"","messageCount":3,)"
                             R"("workDir":"/w/\u20ac","updatedAt":1765000000000,"score":0.5},{"z":-0,"a":[]}],)"
                             R"("next":null})";
    // The second row puts ok after the data, so the reader meets the data before it can know
    // whether the reply succeeded. The result must be the same as in the first row.
    Row const rows[] = {
        {"session list, as the Gateway writes it", Family::Session, "cmd_desktop_session_list_",
         R"({"ok":true,"data":DATA})", true},
        {"session list, ok after the data", Family::Session, "cmd_desktop_session_list_", R"({"data":DATA,"ok":true})",
         true},
        {"configuration", Family::Config, "cmd_desktop_config_get_", R"({"ok":true,"data":DATA})", true},
        {"session list, nobody waits", Family::None, "cmd_desktop_session_list_", R"({"ok":true,"data":DATA})", false},
        {"session list, not ok", Family::Session, "cmd_desktop_session_list_", R"({"ok":false,"data":DATA})", false},
    };
    int made = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        m_events.clear();
        m_ready_events.clear();
        std::string const id = str_cat(row.prefix, "line_", ++made);
        std::string payload = row.payload;
        // Replaces the four characters of the placeholder with the data exactly as written,
        // escapes included. Building the line from a Json value would normalise them and defeat
        // the test.
        payload.replace(payload.find("DATA"), 4, data);
        std::string const line = str_cat(R"({"type":"result","commandId":")", id, R"(","payload":)", payload, "}");
        Json const value = Json::parse(data);
        auto probe = wait_for_reply(row.family, id);
        auto const before = ready_json::serialisations();
        read_line(line);
        // The count is 1 even though two parties receive the answer. A count of 2 would mean that
        // the caller and the event had each been given a text of their own.
        EXPECT_EQ(ready_json::serialisations() - before, row.shared ? 1u : 0u);
        ASSERT_EQ(event_names(), std::vector<std::string>{"gateway:frame"});
        auto const& event_data = m_events[0]["payload"]["frame"]["payload"]["data"];
        // Called before the branch so that the row which is not ok also gives up its waiter,
        // although its delivery is not looked at here.
        auto const delivered = probe();
        if (!row.shared) {
            EXPECT_EQ(event_data, value);
            continue;
        }
        EXPECT_EQ(event_data, value);
        ASSERT_TRUE(delivered && delivered->ready);
        // Compared with the dump of the parsed value, not with the input text, since the escapes
        // make those two differ.
        EXPECT_EQ(delivered->ready->text(), value.dump());
        ASSERT_EQ(m_ready_events.size(), 1u);
        EXPECT_TRUE(lies_within(*delivered->ready, m_ready_events[0])) << "one text for the caller and the event";
    }
}

// A session display answer goes to its waiter alone; read from its line, its data is written once, straight from
// the line's text, as the text its value would have serialised to. Not ok, it is the failure, as before.
TEST_F(FrameRouterTest, AWaitedDisplayAnswerReadFromItsLineIsWrittenOnceAsItsValueWouldBe)
{
    struct Row {
        char const* name;
        char const* prefix;
        char const* payload; // around DATA
        // True when the waiter should get finished text. The row that is not ok carries the same
        // data, yet must end as an error with no ready text made.
        bool ready;
    };
    std::string const data = R"({"sessionId":"s-1","messages":[{"role":"user","text":"Caf\u00e9 \"notes\"",)"
                             R"("at":1765000000000},{"z":-0,"a":[]}],"nextCursor":null})";
    Row const rows[] = {
        {"content", "cmd_desktop_session_display_content_", R"({"ok":true,"data":DATA})", true},
        {"content, ok after the data", "cmd_desktop_session_display_content_", R"({"data":DATA,"ok":true})", true},
        {"search", "cmd_desktop_session_display_search_", R"({"ok":true,"data":DATA})", true},
        {"page", "cmd_desktop_session_display_page_", R"({"ok":true,"data":DATA})", true},
        {"content, not ok", "cmd_desktop_session_display_content_", R"({"ok":false,"data":DATA})", false},
    };
    int made = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        m_events.clear();
        std::string const id = str_cat(row.prefix, "line_", ++made);
        std::string payload = row.payload;
        payload.replace(payload.find("DATA"), 4, data);
        auto probe = wait_for_reply(Family::Session, id);
        auto const before = ready_json::serialisations();
        read_line(str_cat(R"({"type":"result","commandId":")", id, R"(","payload":)", payload, "}"));
        // Display answers never reach the interface, so the single text counted here is for the
        // waiter alone.
        EXPECT_EQ(ready_json::serialisations() - before, row.ready ? 1u : 0u);
        EXPECT_TRUE(event_names().empty());
        auto const delivered = probe();
        ASSERT_TRUE(delivered);
        if (!row.ready) {
            // The data in the payload does not rescue the reply: ok is false, so the waiter gets
            // the failure.
            EXPECT_TRUE(delivered->json.contains("error")) << delivered->json.dump();
            continue;
        }
        ASSERT_TRUE(delivered->ready);
        EXPECT_EQ(delivered->ready->text(), Json::parse(data).dump());
    }
}

TEST_F(FrameRouterTest, LifecycleClosedEndsTheRunsChannels)
{
    // Both channels are built on this one wakeup. The test keeps their receivers and moves the
    // senders into the state, so the state decides when the channels close.
    auto wakeup = std::make_shared<platform_process::Wakeup>();
    auto commands = make_channel<std::string>(4, wakeup);
    auto restarts = make_channel<std::string>(4, wakeup);
    m_state.set_pid(PID);
    m_state.set_command_tx(std::move(commands.sender));
    m_state.set_restart_tx(std::move(restarts.sender));
    // Stores a version answer before the close, so the test can show that closing clears the pid
    // and the senders but keeps this data.
    m_state.mark_control_plane_data("runtime.version.get", Json{{"v", 1}});

    route(R"({"type":"lifecycle","payload":{"status":"closed"}})");
    auto const snapshot = m_state.snapshot();
    EXPECT_EQ(snapshot.status, "exited");
    EXPECT_EQ(snapshot.last_exit_reason, "gateway lifecycle closed");
    EXPECT_EQ(snapshot.pid, std::nullopt);
    EXPECT_EQ(snapshot.version, Json({{"v", 1}}));
    // Checked apart from the snapshot, because the pid is also handed out through this call and
    // must be gone there as well.
    EXPECT_EQ(m_state.take_pid(), std::nullopt);
    EXPECT_FALSE(m_state.command_tx());
    // The test's own receiver reports the close, which shows that the state let go of its sender
    // and did not merely stop offering it.
    EXPECT_TRUE(restarts.receiver.try_receive().closed) << "the stream loop sees the restart queue close";
    EXPECT_EQ(event_names(), std::vector<std::string>{"gateway:exited"});
    // The payload repeats the word from the lifecycle frame, "closed", while the event's name and
    // the diagnostics say "exited".
    EXPECT_EQ(m_events[0]["payload"]["status"], "closed");
}

TEST_F(FrameRouterTest, AcceptanceIsFedAndTheFrameStillForwarded)
{
    // Registered before the frame is routed, in the same order as the reply waiters, so that there
    // is something for the acceptance to reach.
    auto receiver = m_state.register_send_acceptance("cmd_desktop_send_1_1");
    route(R"({"type":"event","commandId":"cmd_desktop_send_1_1","payload":{"name":"session.status","data":{"status":"accepted"}}})");
    // The zero limit means the acceptance must have been recorded during the routing call itself.
    EXPECT_EQ(send_acceptance::wait_for_send_acceptance(std::move(receiver), 0ms).kind,
              send_acceptance::AcceptanceWait::Kind::Accepted);
    EXPECT_EQ(event_names(), std::vector<std::string>{"gateway:frame"});

    // Frames consumed before the acceptance step never reach the registry.
    auto display = m_state.register_send_acceptance("cmd_desktop_session_display_page_1_9");
    route(R"({"type":"result","commandId":"cmd_desktop_session_display_page_1_9","payload":{"ok":true}})");
    // With a zero limit, TimedOut means that nothing had been fed to the receiver by now, although
    // a successful result with its id was routed.
    EXPECT_EQ(send_acceptance::wait_for_send_acceptance(std::move(display), 0ms).kind,
              send_acceptance::AcceptanceWait::Kind::TimedOut);
}

TEST_F(FrameRouterTest, ControlFramesActOnlyForTheCurrentChild)
{
    std::vector<std::string> calls;
    // The handlers capture locals of the test by reference but are stored in the fixture's state,
    // so frames may be routed only while the test body is running.
    m_state.set_control_handlers(GatewayControlHandlers{
        .connector_check_updated = [&](GatewayApp const&, Json const& frame) { calls.push_back(frame["name"]); },
        .execution_request =
            [&](GatewayApp const&, std::uint32_t pid, Json const& frame) {
                // Adding the pid to the name shows which stream the handler was called for, as in
                // "template.execution.request@4242".
                calls.push_back(str_cat(frame["name"].get<std::string>(), "@", pid));
                return true;
            },
    });
    // The wrong pid, 4243, goes first with the same three frames. Had any of them acted, the list
    // would start with extra entries and the comparison would fail.
    for (std::uint32_t stream_pid : {PID + 1, PID}) {
        for (auto name : {"template.connector.check.updated", "template.execution.request", "template.execution.cancel"})
            emit_gateway_observed_frame(m_app, stream_pid, Json{{"type", "control"}, {"name", name}});
    }
    // The cancel frame reaches the same handler as the request, which has to tell them apart by
    // name. The connector check handler gets no pid, so its entry has none.
    EXPECT_EQ(calls, (std::vector<std::string>{"template.connector.check.updated", "template.execution.request@4242",
                                               "template.execution.cancel@4242"}));
    EXPECT_TRUE(m_events.empty()) << "control frames never reach the interface";

    // Without a recorded pid, or without a registered state, nothing acts.
    calls.clear();
    // After this the state has no current child, so even a frame from the pid that was accepted a
    // moment ago must be ignored.
    m_state.mark_exited(0, "gone");
    route(R"({"type":"control","name":"template.execution.request"})");
    // The second case leaves the state out of the app altogether. The router must cope with the
    // null pointer and still keep the control frame from the interface.
    emit_gateway_observed_frame(GatewayApp{.shell = &m_shell, .state = nullptr}, PID,
                                Json{{"type", "control"}, {"name", "template.execution.request"}});
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(m_events.empty());
}

TEST_F(FrameRouterTest, MaintenanceAndConnectorVerificationOutcomesGoToTheirHandlers)
{
    std::vector<std::pair<std::string, Json>> outcomes;
    // One generic recorder serves both handlers, whose success types differ, and turns each
    // outcome into the same {"ok"} or {"error"} form for a single comparison.
    auto record = [&](std::string const& key, auto const& outcome) {
        outcomes.emplace_back(key, outcome ? Json{{"ok", *outcome}} : Json{{"error", outcome.error()}});
    };
    m_state.set_control_handlers(GatewayControlHandlers{
        .maintenance_result = [&](std::string const& id, std::expected<Json, std::string> outcome) { record(id, outcome); },
        .connector_verification = [&](std::string const& id, std::expected<std::string, std::string> outcome) {
            record(id, outcome);
        },
        .capacity_with_skill_name = [](std::string text, std::string_view name) { return str_cat(text, "|", name); },
    });
    std::string const digest(64, 'a');
    route(R"({"type":"control","name":"template.maintenance.result","requestId":"r1","ok":true,"result":{"done":1}})");
    // With no requestId the outcome is still handed over, under an empty key, and with no error
    // object the default code stands in for the text.
    route(R"({"type":"control","name":"template.maintenance.result","ok":false})");
    // The error becomes a JSON text with a message made from the numbers, "actual 12, limit 10".
    // The displayName is taken out of the details and passed separately, which gives the "|Skill"
    // at the end.
    route(R"({"type":"control","name":"template.maintenance.result","requestId":"r3","ok":false,"error":{"code":"template.package.file_count_exceeded","details":{"object":"fileCount","actual":12,"limit":10,"displayName":"Skill"}}})");
    // With the code "c" and a fractional 12.5 as the actual value, the outcome is the bare code,
    // with neither a message nor details.
    route(R"({"type":"control","name":"template.maintenance.result","requestId":"r4","ok":false,"error":{"code":"c","details":{"object":"fileCount","actual":12.5,"limit":10}}})");
    // A bare digest of 64 digits is accepted and handed on with "sha256:" put in front.
    route(str_cat(R"({"type":"result","commandId":"cmd_template_connector_verify_1","payload":{"ok":true,"data":{"ok":true,"packageDigest":")", digest, R"("}}})"));
    // The prefix has 7 characters and the rest of the digest 57, so the value has the right length
    // of 64 and is still refused because of its characters.
    route(str_cat(R"({"type":"result","commandId":"cmd_template_connector_verify_2","payload":{"ok":true,"data":{"ok":true,"packageDigest":"sha256:)", digest.substr(7), R"("}}})"));
    route(R"({"type":"error","commandId":"cmd_template_connector_verify_3"})");
    // An event is no outcome, so no handler runs and the expected list has no entry for this id.
    // It is kept from the interface all the same.
    route(R"({"type":"event","commandId":"cmd_template_connector_verify_4","payload":{"name":"x"}})");

    std::vector<std::pair<std::string, Json>> const expected = {
        {"r1", Json{{"ok", {{"done", 1}}}}},
        {"", Json{{"error", "template.package.maintenance_recovery_required"}}},
        {"r3", Json{{"error", R"({"code":"template.package.file_count_exceeded","details":{"actual":12,"limit":10,"object":"fileCount"},"message":"Template resource fileCount: actual 12, limit 10."}|Skill)"}}},
        {"r4", Json{{"error", "c"}}},
        {"cmd_template_connector_verify_1", Json{{"ok", "sha256:" + digest}}},
        {"cmd_template_connector_verify_2", Json{{"error", "template.package.connector_verify_failed"}}},
        {"cmd_template_connector_verify_3", Json{{"error", "template.package.connector_verify_failed"}}},
    };
    // Compares order as well as content, so each handler must have been called during its own
    // frame's routing, and once only.
    EXPECT_EQ(outcomes, expected);
    EXPECT_TRUE(m_events.empty());
}

// Calls the outcome function directly, without a shell or state. Its result has two layers: the
// outer one says whether the frame is a verification reply at all, the inner one whether the
// digest was accepted.
TEST(ConnectorVerificationOutcome, OnlyExactLowerCaseDigestsPass)
{
    std::string const good(64, 'f');
    struct Row {
        char const* name;
        std::string digest;
        bool passes;
    };
    // Each failing row breaks one rule: letter case, length (63 instead of 64), or the character
    // set, where 63 digits and a "g" make up the right length.
    Row const rows[] = {{"64 lower-case digits", good, true},
                        {"upper case", std::string(64, 'F'), false},
                        {"63 digits", std::string(63, 'a'), false},
                        {"not hex", std::string(63, 'a') + "g", false}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Json frame{{"type", "result"},
                   {"commandId", "cmd_template_connector_verify_1"},
                   {"payload", {{"ok", true}, {"data", {{"ok", true}, {"packageDigest", row.digest}}}}}};
        auto outcome = connector_verification_outcome(frame);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->has_value(), row.passes);
        // The text "true" replaces the boolean. This matters most in the first row, whose digest
        // is good, so the refusal there can come from nothing but the type of ok.
        frame["payload"]["data"]["ok"] = "true";
        EXPECT_FALSE(connector_verification_outcome(frame)->has_value()) << "data.ok must be the boolean true";
    }
}
