// The session browsing and lifecycle commands through kelvo-invoke against the fake Gateway: the frames they send,
// the replies they answer (and which replies the interface also sees as events), their own refusals and the
// bridge's argument errors, and what they answer when no Gateway runs.
#include "gateway/commands/gateway_invoke.h"

#include <gtest/gtest.h>

using namespace gateway_commands_test;

namespace {

struct FrameRow {
    char const* command;
    char const* args;
    char const* frame;  // the payload name
    char const* prefix; // the start of the command identifier
    char const* params;
};

FrameRow const FRAME_ROWS[] = {
    {"list_sessions", "{}", "session.list", "cmd_desktop_session_list_", "{}"},
    {"list_sessions",
     R"({"query": " q ", "limit": 0, "mode": " chat ", "modes": [" chat ", "", "  ", "code", "chat"],
         "scopeWorkDir": " /w ", "includeAll": false})",
     "session.list", "cmd_desktop_session_list_",
     R"({"query": "q", "limit": 0, "mode": "chat", "modes": ["chat", "code", "chat"], "scopeWorkDir": "/w",
         "includeAll": false})"},
    {"list_sessions", R"({"modes": ["", " "], "includeAll": null, "query": "  "})", "session.list",
     "cmd_desktop_session_list_", "{}"},
    {"load_session", R"({"sessionId": " s1 ", "cursor": "  ", "limit": 4294967295, "maxBytes": 0})",
     "session.display_page", "cmd_desktop_session_display_page_",
     R"({"sessionId": "s1", "limit": 4294967295, "maxBytes": 0})"},
    {"load_session", R"({"sessionId": "s1", "cursor": " c "})", "session.display_page",
     "cmd_desktop_session_display_page_", R"({"sessionId": "s1", "cursor": "c"})"},
    {"load_session_content", R"({"sessionId": " s1 ", "cursor": " c ", "maxBytes": 9})", "session.display_content",
     "cmd_desktop_session_display_content_", R"({"sessionId": "s1", "cursor": "c", "maxBytes": 9})"},
    {"load_session_display_context", R"({"sessionId": " s1 ", "locator": " l "})", "session.display_context",
     "cmd_desktop_session_display_context_", R"({"sessionId": "s1", "locator": "l"})"},
    {"search_session_display",
     R"({"sessionId": " s1 ", "query": " find ", "cursor": " ", "limit": 3, "maxScanBytes": 7})",
     "session.display_search", "cmd_desktop_session_display_search_",
     R"({"sessionId": "s1", "query": "find", "limit": 3, "maxScanBytes": 7})"},
    {"reset_session", R"({"sessionId": " s1 "})", "session.reset", "cmd_desktop_session_reset_",
     R"({"sessionId": "s1"})"},
    {"update_session", R"({"sessionId": " s1 ", "updates": {}})", "session.update", "cmd_desktop_session_update_",
     R"({"sessionId": "s1"})"},
    {"update_session",
     R"({"sessionId": "s1", "updates": {"scope": " project ", "workDir": "  ", "workspaceRoute": {"r": [1]},
                                        "other": 1}})",
     "session.update", "cmd_desktop_session_update_",
     R"({"sessionId": "s1", "scope": "project", "workDir": null, "workspaceRoute": {"r": [1]}})"},
    {"update_session", R"({"sessionId": "s1", "updates": {"scope": null, "workDir": " /w ", "workspaceRoute": null}})",
     "session.update", "cmd_desktop_session_update_", R"({"sessionId": "s1", "workDir": "/w", "workspaceRoute": null})"},
    {"restore_session", R"({"mode": " cua ", "sessionId": " s1 ", "messages": [], "scope": " any word "})",
     "session.restore", "cmd_desktop_restore_",
     R"({"mode": "cua", "sessionId": "s1", "messages": [], "scope": "any word"})"},
    {"restore_session",
     R"({"mode": "chat", "sessionId": "s1", "messages": [{"role": "user"}, 3], "workDir": " /w ", "scope": " "})",
     "session.restore", "cmd_desktop_restore_",
     R"({"mode": "chat", "sessionId": "s1", "messages": [{"role": "user"}, 3], "workDir": "/w"})"},
    {"delete_session", R"({"sessionId": " s1 "})", "session.delete", "cmd_desktop_session_delete_",
     R"({"sessionId": "s1"})"},
    {"revert_to_message", R"({"sessionId": " s1 ", "messageIndex": 0})", "session.revert", "cmd_desktop_revert_",
     R"({"sessionId": "s1", "messageIndex": 0})"},
    {"compact", R"({"sessionId": " s1 "})", "session.compact", "cmd_desktop_compact_",
     R"({"mode": "chat", "sessionId": "s1", "trigger": "manual", "metadata": {"taskTitleSnapshot": "上下文压缩"}})"},
    {"compact", R"({"sessionId": "s1", "mode": " cowork "})", "session.compact", "cmd_desktop_compact_",
     R"({"mode": "cowork", "sessionId": "s1", "trigger": "manual", "metadata": {"taskTitleSnapshot": "上下文压缩"}})"},
};

std::string const ARGUMENT_ERROR = "invalid args `";

struct RefusalRow {
    char const* command;
    char const* args;
    char const* error; // the whole error, or for a bridge argument error its start
};

RefusalRow const REFUSAL_ROWS[] = {
    {"load_session", R"({"sessionId": " "})",
     R"({"code": "runtime-gateway.session_query.invalid", "message": "Gateway load_session requires a non-empty sessionId", "retryable": false})"},
    {"load_session_content", R"({"sessionId": " ", "cursor": " "})",
     R"({"code": "runtime-gateway.session_query.invalid", "message": "Gateway load_session_content requires a non-empty sessionId", "retryable": false})"},
    {"load_session_content", R"({"sessionId": "s", "cursor": " "})",
     R"({"code": "runtime-gateway.session_query.invalid", "message": "Gateway load_session_content requires a non-empty cursor", "retryable": false})"},
    {"load_session_display_context", R"({"sessionId": "", "locator": ""})",
     R"({"code": "runtime-gateway.session_query.invalid", "message": "Gateway load_session_display_context requires a non-empty sessionId", "retryable": false})"},
    {"load_session_display_context", R"({"sessionId": "s", "locator": "\t"})",
     R"({"code": "runtime-gateway.session_query.invalid", "message": "Gateway load_session_display_context requires a non-empty locator", "retryable": false})"},
    {"search_session_display", R"({"sessionId": " ", "query": "q"})",
     R"({"code": "runtime-gateway.session_query.invalid", "message": "Gateway search_session_display requires a non-empty sessionId", "retryable": false})"},
    {"search_session_display", R"({"sessionId": "s", "query": " ", "cursor": "c"})",
     R"({"code": "runtime-gateway.session_query.invalid", "message": "Gateway search_session_display requires a non-empty query", "retryable": false})"},
    {"reset_session", R"({"sessionId": "  "})",
     R"({"code": "runtime-gateway.session_reset.invalid", "message": "Gateway reset_session requires a non-empty sessionId", "retryable": false})"},
    {"update_session", R"({"sessionId": " ", "updates": {"scope": 1}})",
     R"({"code": "runtime-gateway.session_update.invalid", "message": "session.update scope must be a string", "retryable": false})"},
    {"update_session", R"({"sessionId": " ", "updates": {}})",
     R"({"code": "runtime-gateway.session_update.invalid", "message": "session.update sessionId must be a non-empty string", "retryable": false})"},
    {"update_session", R"({"sessionId": "s", "updates": {"scope": "Project"}})",
     R"({"code": "runtime-gateway.session_update.invalid", "message": "session.update scope is unsupported: Project", "retryable": false})"},
    {"update_session", R"({"sessionId": "s", "updates": {"workDir": 5}})",
     R"({"code": "runtime-gateway.session_update.invalid", "message": "session.update workDir must be a string or null", "retryable": false})"},
    {"update_session", R"({"sessionId": "s", "updates": {"workspaceRoute": []}})",
     R"({"code": "runtime-gateway.session_update.invalid", "message": "session.update workspaceRoute must be an object or null", "retryable": false})"},
    {"restore_session", R"({"mode": " ", "messages": []})", R"("Gateway restore_session requires a non-empty mode")"},
    {"restore_session", R"({"mode": "chat", "sessionId": " ", "messages": []})",
     R"("Gateway restore_session requires a non-empty sessionId")"},
    {"delete_session", R"({"sessionId": ""})", R"("Gateway delete_session requires a non-empty sessionId")"},
    {"revert_to_message", R"({"sessionId": " ", "messageIndex": 1})",
     R"("Gateway revert_to_message requires a non-empty sessionId")"},
    {"compact", R"({"sessionId": null, "mode": "chat"})", R"("Gateway compact adapter requires a sessionId")"},
    {"compact", R"({"sessionId": "s", "mode": "Code"})", R"("session.compact mode is unsupported: Code")"},
    {"load_session", "{}",
     R"("invalid args `sessionId` for command `load_session`: command load_session missing required key sessionId")"},
    {"load_session", R"({"sessionId": null})", "invalid args `sessionId` for command `load_session`: "},
    {"list_sessions", R"({"limit": -1})", "invalid args `limit` for command `list_sessions`: "},
    {"list_sessions", R"({"limit": 2.5})", "invalid args `limit` for command `list_sessions`: "},
    {"list_sessions", R"({"limit": 4294967296})", "invalid args `limit` for command `list_sessions`: "},
    {"list_sessions", R"({"modes": ["a", 1]})", "invalid args `modes` for command `list_sessions`: "},
    {"load_session", R"({"sessionId": "s", "maxBytes": 4294967296})",
     "invalid args `maxBytes` for command `load_session`: "},
    {"search_session_display", R"({"sessionId": "s", "query": "q", "maxScanBytes": -3})",
     "invalid args `maxScanBytes` for command `search_session_display`: "},
    {"revert_to_message", R"({"sessionId": "s", "messageIndex": 1.5})",
     "invalid args `messageIndex` for command `revert_to_message`: "},
    {"revert_to_message", R"({"sessionId": "s", "messageIndex": 4294967296})",
     "invalid args `messageIndex` for command `revert_to_message`: "},
    {"update_session", R"({"sessionId": "s", "updates": []})", "invalid args `updates` for command `update_session`: "},
};

bool is_argument_error_start(char const* error) { return std::string_view(error).starts_with(ARGUMENT_ERROR) && std::string_view(error).ends_with(": "); }

} // namespace

TEST(SessionCommandFrames, EachRowSendsExactlyTheseParametersWithoutATrace)
{
    GatewayInvoke invoke(Json::object());
    std::map<std::string, std::size_t> sent;
    for (auto const& row : FRAME_ROWS) {
        SCOPED_TRACE(std::string(row.command) + " " + row.args);
        auto answer = invoke.call(row.command, Json::parse(row.args));
        EXPECT_EQ(answer["ok"], nullptr) << answer;
        auto frame = invoke.last_sent(row.frame, ++sent[row.frame]);
        ASSERT_TRUE(frame);
        EXPECT_TRUE((*frame)["commandId"].get<std::string>().starts_with(row.prefix)) << (*frame)["commandId"];
        EXPECT_EQ((*frame)["payload"]["params"], Json::parse(row.params));
        EXPECT_FALSE(frame->contains("traceId"));
        EXPECT_FALSE((*frame)["payload"].contains("traceId"));
    }
}

TEST(SessionCommandReplies, WaitingCommandsAnswerTheReplyQueuedOnesLeaveItToTheEvents)
{
    struct Row {
        char const* command;
        char const* args;
        char const* frame;
        char const* gateway; // the fake's actions
        char const* answer;  // the whole answer line without its id
        char const* event;   // the event that carries the reply to the interface, or "" for none
    };
    Row const rows[] = {
        {"list_sessions", "{}", "session.list",
         R"([{"reply": {"ok": true, "data": {"sessions": [{"sessionId": "a", "n": 1.5, "t": null}]}}}])",
         R"({"ok": {"sessions": [{"sessionId": "a", "n": 1.5, "t": null}]}})", "gateway:frame"},
        {"load_session", R"({"sessionId": "s"})", "session.display_page", R"([{"reply": {"ok": true}}])",
         R"({"ok": null})", ""},
        {"load_session_content", R"({"sessionId": "s", "cursor": "c"})", "session.display_content",
         R"([{"replyError": {"code": "agent-core.turn_recovery.lost", "message": "gone"}}])",
         R"({"error": {"code": "agent-core.turn_recovery.lost", "message": "agent-core.turn_recovery.lost: gone", "retryable": false}})",
         ""},
        {"load_session_display_context", R"({"sessionId": "s", "locator": "l"})", "session.display_context",
         R"([{"reply": {"ok": false, "error": {"code": "runtime-gateway.initializing", "message": "wait"}}}])",
         R"({"error": {"code": "runtime-gateway.initializing", "message": "wait", "retryable": true}})", ""},
        {"search_session_display", R"({"sessionId": "s", "query": "q"})", "session.display_search",
         R"([{"reply": {"ok": true, "data": [1, "x"]}}])", R"({"ok": [1, "x"]})", ""},
        {"reset_session", R"({"sessionId": "s"})", "session.reset",
         R"([{"reply": {"ok": true, "data": {"reset": true}}}])", R"({"ok": {"reset": true}})", "gateway:frame"},
        {"update_session", R"({"sessionId": "s", "updates": {}})", "session.update",
         R"([{"replyError": {"message": "bad", "retryable": true}}])",
         R"({"error": {"code": "gateway.session_query.failed", "message": "bad", "retryable": true}})",
         "gateway:failed"},
        {"delete_session", R"({"sessionId": "s"})", "session.delete",
         R"([{"reply": {"ok": true, "data": {"deleted": true}}}])", R"({"ok": null})", "gateway:frame"},
        {"restore_session", R"({"mode": "chat", "sessionId": "s", "messages": []})", "session.restore",
         R"([{"replyError": {"code": "g.restore", "message": "no"}}])", R"({"ok": null})", "gateway:failed"},
        {"revert_to_message", R"({"sessionId": "s", "messageIndex": 2})", "session.revert",
         R"([{"reply": {"ok": false, "error": {"code": "g.revert"}}}])", R"({"ok": null})", "gateway:frame"},
        {"compact", R"({"sessionId": "s"})", "session.compact", R"([{"reply": {"ok": true}}])", R"({"ok": null})",
         "gateway:frame"},
    };
    Json commands = Json::object();
    for (auto const& row : rows)
        commands[row.frame] = Json::parse(row.gateway);
    GatewayInvoke invoke(Json{{"commands", commands}});
    for (auto const& row : rows) {
        SCOPED_TRACE(row.command);
        Json answer = invoke.call(row.command, Json::parse(row.args));
        answer.erase("id");
        EXPECT_EQ(answer, Json::parse(row.answer));
        auto frame = invoke.last_sent(row.frame, 1);
        ASSERT_TRUE(frame);
        auto const id = (*frame)["commandId"].get<std::string>();
        if (!*row.event) {
            EXPECT_FALSE(invoke.any_event_about(id)) << "the waiting command took the reply alone";
            continue;
        }
        auto event = invoke.event_about(row.event, id);
        ASSERT_TRUE(event) << row.event;
        EXPECT_EQ((*event)["payload"]["frame"]["commandId"], id);
        if (std::string_view(row.event) == "gateway:failed") {
            EXPECT_EQ((*event)["payload"]["status"], "failed");
        }
    }
}

TEST(SessionCommandRefusals, RefusedCallsAnswerTheirTextAndSendNothing)
{
    GatewayInvoke invoke(Json::object());
    for (auto const& row : REFUSAL_ROWS) {
        SCOPED_TRACE(std::string(row.command) + " " + row.args);
        auto answer = invoke.call(row.command, Json::parse(row.args));
        ASSERT_TRUE(answer.contains("error")) << answer;
        if (is_argument_error_start(row.error)) {
            ASSERT_TRUE(answer["error"].is_string()) << answer;
            EXPECT_TRUE(answer["error"].get<std::string>().starts_with(row.error)) << answer;
            continue;
        }
        EXPECT_EQ(answer["error"], Json::parse(row.error));
    }
    EXPECT_TRUE(invoke.sent_frames().empty()) << invoke.sent_frames().front();
}

TEST(SessionCommandRefusals, WithoutAGatewayWaitingCommandsFailRetryablyAndQueuedOnesWithTheText)
{
    GatewayInvoke invoke(Json::object(), GatewayMode::Disabled);
    Json const dispatch_failed = Json::parse(R"({"code": "runtime-gateway.session_query.dispatch_failed",
        "message": "local Gateway command channel is not ready", "retryable": true})");
    EXPECT_EQ(invoke.call("list_sessions")["error"], dispatch_failed);
    EXPECT_EQ(invoke.call("reset_session", {{"sessionId", "s"}})["error"], dispatch_failed);
    EXPECT_EQ(invoke.call("delete_session", {{"sessionId", "s"}})["error"], "local Gateway command channel is not ready");
    EXPECT_EQ(invoke.call("compact", {{"sessionId", "s"}})["error"], "local Gateway command channel is not ready");
}

TEST(SessionCommandReplies, AWaitingCommandEndsAtOnceWhenItsGatewayRunEnds)
{
    GatewayInvoke invoke(Json{{"commands", {{"session.list", Json::parse(R"([{"sleep": 50}, {"exit": 3}])")}}}});
    auto const began = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke.call("list_sessions")["error"], Json::parse(R"({"code": "runtime-gateway.session_query.channel_closed",
        "message": "session query response channel closed", "retryable": true})"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "not left to its 30 s deadline";
}
