// The turn send through kelvo-invoke against the fake Gateway: the "session.send" and "cua.send" parameters for a
// table of arguments, the outcomes the Gateway's answers (or their absence) give, and which refusals spend a
// command identifier.
#include "gateway/commands/gateway_invoke.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

using namespace gateway_commands_test;

namespace {

Json const ACCEPT_BY_RESULT = Json::parse(R"({"commands": {
    "session.send": [{"reply": {"ok": true}}], "cua.send": [{"reply": {"ok": true}}]}})");

// The arguments every send needs, with `extra` over them.
Json send_args(Json extra = Json::object())
{
    Json args = {{"message", "hello"}, {"mode", "chat"}, {"sessionTurnId", "turn-1"}, {"attachments", Json::array()}};
    args.update(extra);
    return args;
}

struct ParamsRow {
    char const* name;
    char const* args;   // over send_args
    char const* frame;  // "session.send" or "cua.send"
    char const* params; // the frame's params, exactly
};

ParamsRow const PARAMS_ROWS[] = {
    {"an empty message and a mode with spaces go as they are; the turn id is trimmed",
     R"({"message": "", "mode": " code ", "sessionTurnId": " t1 ", "sessionId": " s1 "})", "session.send",
     R"({"attachments": [], "message": "", "metadata": {"sessionTurnId": "t1"}, "mode": " code ", "sessionId": "s1",
         "turnId": "t1"})"},
    {"the exact word worktree binds a worktree, with the bound roots trimmed and blank ones dropped",
     R"({"workDir": " /w ", "workspaceRoot": " /r ", "worktreeEnvironment": "worktree", "mainCheckoutPath": " /m ",
         "defaultWriteTarget": " main ", "boundRoots": [" ", " /b ", "/c"], "worktreeBaseRef": " ref ",
         "worktreeBranchMode": " new ", "worktreeBranchName": " br ", "worktreeBaseBranch": " base "})",
     "session.send",
     R"({"attachments": [], "message": "hello", "metadata": {"sessionTurnId": "turn-1"}, "mode": "chat",
         "turnId": "turn-1", "worktreeEnvironment": "worktree", "worktreeBaseRef": "ref", "worktreeBranchMode": "new",
         "worktreeBranchName": "br", "worktreeBaseBranch": "base",
         "context": {"workDir": "/w", "workspaceBinding": {"rootPath": "/w", "workspaceRoot": "/r", "mode": "worktree",
             "lifecycleOwner": "kelvo", "mainCheckoutPath": "/m", "defaultWriteTarget": "main",
             "boundRoots": ["/b", "/c"]}}})"},
    {"worktree after a space binds a local folder and only blank roots send none",
     R"({"workDir": "/w", "worktreeEnvironment": " worktree", "boundRoots": [" ", ""]})", "session.send",
     R"({"attachments": [], "message": "hello", "metadata": {"sessionTurnId": "turn-1"}, "mode": "chat",
         "turnId": "turn-1", "worktreeEnvironment": "worktree",
         "context": {"workDir": "/w", "workspaceBinding": {"rootPath": "/w", "mode": "local",
             "lifecycleOwner": "none"}}})"},
    {"without a working folder there is no binding and nothing it would carry",
     R"({"workDir": "  ", "worktreeEnvironment": "worktree", "workspaceRoot": "/r", "boundRoots": ["/b"],
         "mainCheckoutPath": "/m"})", "session.send",
     R"({"attachments": [], "message": "hello", "metadata": {"sessionTurnId": "turn-1"}, "mode": "chat",
         "turnId": "turn-1", "worktreeEnvironment": "worktree"})"},
    {"tool invocations keep named objects; reverted changes without a file path leave no context",
     R"({"toolInvocations": [{"name": " "}, 5, {"name": "grep", "args": {"q": 1}}],
         "revertedChanges": [{"filePath": ""}]})", "session.send",
     R"({"attachments": [], "message": "hello", "metadata": {"sessionTurnId": "turn-1"}, "mode": "chat",
         "turnId": "turn-1", "toolInvocations": [{"name": "grep", "args": {"q": 1}}]})"},
    {"reverted changes with a file path go into the context; an empty tool list sends none",
     R"({"toolInvocations": [], "revertedChanges": [{"filePath": 3}, {"filePath": " a.txt ", "k": 1}]})",
     "session.send",
     R"({"attachments": [], "message": "hello", "metadata": {"sessionTurnId": "turn-1"}, "mode": "chat",
         "turnId": "turn-1", "context": {"revertedChanges": [{"filePath": " a.txt ", "k": 1}]}})"},
    {"metadata texts trimmed, values passed on unchanged, objects only where objects are wanted",
     R"({"chatHistoryId": " h ", "displayAs": " d ", "taskTitleSnapshot": " t ", "knowledgeScopes": [],
         "reasoningModel": " m ", "reasoningModelSnapshot": "not an object", "presentation": {"p": 1},
         "templateDependencyContext": [1], "outputLanguage": " en ", "questionFollowup": 7,
         "skillInvocation": " as is ", "requiresVision": false, "cuaMode": "fast"})", "session.send",
     R"({"attachments": [], "message": "hello", "mode": "chat", "turnId": "turn-1", "reasoningModel": "m",
         "presentation": {"p": 1}, "outputLanguage": "en", "questionFollowup": 7, "skillInvocation": " as is ",
         "metadata": {"sessionTurnId": "turn-1", "chatHistoryId": "h", "displayAs": "d", "taskTitleSnapshot": "t",
             "knowledgeScopes": []}})"},
    {"vision only when asked for, and blank optional texts left out",
     R"({"requiresVision": true, "reasoningModel": "  ", "sessionId": "", "chatHistoryId": null})", "session.send",
     R"({"attachments": [], "message": "hello", "metadata": {"sessionTurnId": "turn-1"}, "mode": "chat",
         "turnId": "turn-1", "requiresVision": true})"},
    {"computer use leaves out the session-only arguments and keeps the working folder in the context",
     R"({"mode": " cua ", "reasoningModel": "m", "outputLanguage": "en", "workspaceRoot": "/r",
         "revertedChanges": [{"filePath": "a"}], "workDir": " /w ", "cuaMode": " fast ", "requiresVision": true,
         "knowledgeScopes": [1], "presentation": {"p": 1}, "boundRoots": ["/b"], "worktreeEnvironment": "worktree",
         "displayAs": " d ", "skillInvocation": {"s": 1}, "toolInvocations": [{"name": "t"}], "sessionId": "s"})",
     "cua.send",
     R"({"attachments": [], "message": "hello", "turnId": "turn-1", "sessionId": "s", "skillInvocation": {"s": 1},
         "toolInvocations": [{"name": "t"}], "context": {"workDir": "/w"},
         "metadata": {"sessionTurnId": "turn-1", "cuaMode": "fast", "displayAs": "d"}})"},
};

struct OutcomeRow {
    char const* name;
    char const* answer; // the fake's actions for "session.send"
    char const* error;  // the answer's error, or "" for null
};

OutcomeRow const OUTCOME_ROWS[] = {
    {"a result with ok", R"([{"reply": {"ok": true}}])", ""},
    {"the accepted event; a later failing result changes nothing",
     R"([{"frame": {"type": "event", "commandId": "$commandId",
                    "payload": {"name": "session.status", "data": {"status": "accepted"}}}},
         {"sleep": 50}, {"reply": {"ok": false, "error": {"code": "late", "message": "late"}}}])",
     ""},
    {"a rejection with the Gateway's code and message",
     R"([{"replyError": {"code": "agent-core.turn.rejected", "message": "Turn refused", "retryable": true}}])",
     R"({"code": "agent-core.turn.rejected", "message": "Turn refused", "retryable": false})"},
    {"a failing result without an error object",
     R"([{"reply": {"ok": false}}])",
     R"({"code": "runtime-gateway.send.command_failed", "message": "Runtime Gateway rejected the send command.",
         "retryable": false})"},
    {"an error frame without code or message", R"([{"replyError": {}}])",
     R"({"code": "runtime-gateway.send.command_failed", "message": "Runtime Gateway rejected the send command.",
         "retryable": false})"},
};

} // namespace

TEST(SendMessageParams, EachRowSendsExactlyTheseParameters)
{
    GatewayInvoke invoke(ACCEPT_BY_RESULT);
    std::map<std::string, std::size_t> sent;
    for (auto const& row : PARAMS_ROWS) {
        SCOPED_TRACE(row.name);
        auto answer = invoke.call("send_message", send_args(Json::parse(row.args)));
        EXPECT_EQ(answer["ok"], nullptr) << answer;
        auto frame = invoke.last_sent(row.frame, ++sent[row.frame]);
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)["payload"]["params"], Json::parse(row.params));
        EXPECT_FALSE(frame->contains("traceId"));
        EXPECT_FALSE((*frame)["payload"].contains("traceId"));
    }
}

TEST(SendMessageParams, AttachmentsAreNormalisedWithTheirPlaceInTheListAndTheTraceGoesInTheEnvelope)
{
    GatewayInvoke invoke(ACCEPT_BY_RESULT);
    for (auto const* mode : {"chat", "cua"}) {
        SCOPED_TRACE(mode);
        auto answer = invoke.call("send_message",
                                  send_args({{"mode", mode},
                                             {"traceId", " trace-7 "},
                                             {"attachments", Json::parse(R"([{"name": "a.txt"}, 5, {}])")}}));
        EXPECT_EQ(answer["ok"], nullptr) << answer;
        auto frame = invoke.last_sent(std::string_view(mode) == "chat" ? "session.send" : "cua.send", 1);
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)["traceId"], "trace-7");
        EXPECT_EQ((*frame)["payload"]["traceId"], "trace-7");
        auto const& attachments = (*frame)["payload"]["params"]["attachments"];
        ASSERT_EQ(attachments.size(), 2u) << attachments;
        EXPECT_EQ(attachments[0]["name"], "a.txt");
        EXPECT_EQ(attachments[1]["name"], "attachment-3") << "the dropped number still counts for the place";
    }
}

TEST(SendMessageOutcome, TheGatewaysAnswerDecides)
{
    for (auto const& row : OUTCOME_ROWS) {
        SCOPED_TRACE(row.name);
        GatewayInvoke invoke(Json{{"commands", {{"session.send", Json::parse(row.answer)}}}});
        auto answer = invoke.call("send_message", send_args());
        if (!*row.error)
            EXPECT_EQ(answer["ok"], nullptr) << answer;
        else
            EXPECT_EQ(answer["error"], Json::parse(row.error)) << answer;
    }
}

TEST(SendMessageOutcome, SilenceEndsAfterFifteenSecondsWithoutAReplay)
{
    GatewayInvoke invoke(Json{{"commands", {{"session.send", Json::parse(R"([{"silent": true}])")}}}},
                         GatewayMode::Running, test_support::scaled_wait_env());
    auto const began = std::chrono::steady_clock::now();
    auto answer = invoke.call("send_message", send_args());
    auto const waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(answer["error"], Json::parse(R"({"code": "runtime-gateway.send.acceptance_timeout",
        "message": "Runtime Gateway did not durably accept the turn before the deadline; process health is not known to be failed, so the turn was not replayed.",
        "retryable": false})")) << answer;
    EXPECT_GE(waited, test_support::scaled(15s));
    EXPECT_LT(waited, test_support::scaled(15s) + 10s);
    EXPECT_EQ(invoke.sent_frames("session.send").size(), 1u);
}

TEST(SendMessageOutcome, WithoutAGatewayTheChannelIsUnavailable)
{
    GatewayInvoke invoke(Json::object(), GatewayMode::Disabled);
    for (auto const* mode : {"chat", "cua"}) {
        SCOPED_TRACE(mode);
        auto answer = invoke.call("send_message", send_args({{"mode", mode}}));
        EXPECT_EQ(answer["error"], Json::parse(R"({"code": "runtime-gateway.send.channel_unavailable",
            "message": "local Gateway command channel is not ready", "retryable": true})")) << answer;
    }
}

TEST(SendMessageRefusals, OwnChecksComeFirstAndSpendNoIdentifier)
{
    struct Row {
        char const* name;
        char const* args;
        char const* error;
    };
    Row const rows[] = {
        {"blank turn id, whatever the mode", R"({"sessionTurnId": "  ", "mode": "nope"})",
         R"({"code": "runtime-gateway.send.session_turn_id_required",
             "message": "Gateway send requires a non-empty sessionTurnId.", "retryable": false})"},
        {"no turn id", R"({"sessionTurnId": null})",
         R"({"code": "runtime-gateway.send.session_turn_id_required",
             "message": "Gateway send requires a non-empty sessionTurnId.", "retryable": false})"},
        {"a capital letter", R"({"mode": " Chat "})",
         R"({"code": "runtime-gateway.send.mode_unsupported",
             "message": "Gateway send adapter does not support mode:  Chat ", "retryable": false})"},
        {"an empty mode", R"({"mode": ""})",
         R"({"code": "runtime-gateway.send.mode_unsupported",
             "message": "Gateway send adapter does not support mode: ", "retryable": false})"},
        {"no attachments", R"({"attachments": null})",
         R"("invalid args `attachments` for command `send_message`: command send_message missing required key attachments")"},
    };
    GatewayInvoke invoke(ACCEPT_BY_RESULT);
    ASSERT_EQ(invoke.call("send_message", send_args())["ok"], nullptr);
    auto const first = sequence_of(*invoke.last_sent("session.send", 1));
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Json args = send_args(Json::parse(row.args));
        if (args["attachments"].is_null())
            args.erase("attachments");
        EXPECT_EQ(invoke.call("send_message", args)["error"], Json::parse(row.error));
    }
    ASSERT_EQ(invoke.call("send_message", send_args())["ok"], nullptr);
    EXPECT_EQ(sequence_of(*invoke.last_sent("session.send", 2)), first + 1);
}

TEST(CommandIdentifiers, OwnChecksDrawNoneAndBuilderRefusalsSpendOne)
{
    struct Row {
        char const* name;
        char const* command;
        char const* args;
        char const* error;
        std::uint64_t spent;
    };
    Row const rows[] = {
        {"reset without a session", "reset_session", R"({"sessionId": " "})",
         R"({"code": "runtime-gateway.session_reset.invalid",
             "message": "Gateway reset_session requires a non-empty sessionId", "retryable": false})", 0},
        {"load without a session", "load_session", R"({"sessionId": ""})",
         R"({"code": "runtime-gateway.session_query.invalid",
             "message": "Gateway load_session requires a non-empty sessionId", "retryable": false})", 0},
        {"compact without a session", "compact", R"({"mode": "cua"})",
         R"("Gateway compact adapter requires a sessionId")", 0},
        {"delete without a session", "delete_session", R"({"sessionId": " "})",
         R"("Gateway delete_session requires a non-empty sessionId")", 0},
        {"compact in computer use", "compact", R"({"mode": " cua ", "sessionId": "s"})",
         R"("session.compact mode is unsupported: cua")", 1},
        {"update with a scope that is no text", "update_session", R"({"sessionId": " ", "updates": {"scope": 1}})",
         R"({"code": "runtime-gateway.session_update.invalid", "message": "session.update scope must be a string",
             "retryable": false})", 1},
    };
    GatewayInvoke invoke(ACCEPT_BY_RESULT);
    std::size_t sends = 0;
    auto send = [&] {
        EXPECT_EQ(invoke.call("send_message", send_args())["ok"], nullptr);
        return sequence_of(*invoke.last_sent("session.send", ++sends));
    };
    auto before = send();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(invoke.call(row.command, Json::parse(row.args))["error"], Json::parse(row.error));
        auto const after = send();
        EXPECT_EQ(after, before + 1 + row.spent);
        before = after;
    }
    EXPECT_EQ(invoke.sent_frames().size(), sends) << "refused commands send nothing";
}
