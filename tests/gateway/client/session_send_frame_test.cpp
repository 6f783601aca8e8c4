/*
 * Checks the exact JSON text that build_session_send_frame produces from a GatewaySendRequest. One
 * golden test pins the whole envelope; the others compare just payload.params, so a change to a
 * parameter touches few expected texts. Requests start either empty or from minimal_request, get
 * changed, and are moved into the builder, which means a request serves for one frame. The
 * comparison is on dumped text with keys in alphabetical order, so a new parameter has to be
 * inserted at its sorted place in the expected strings.
 */
#include "gateway/client/session_send_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using gateway_client::build_session_send_frame;
using gateway_client::GatewaySendRequest;

// Sets the message, the mode and a turn id and leaves the rest at its defaults, so whatever else
// appears in a frame comes from the test's own change. The turn id alone yields two outputs,
// turnId and metadata.sessionTurnId.
GatewaySendRequest minimal_request()
{
    GatewaySendRequest request;
    request.message = "hi";
    request.mode = "chat";
    request.session_turn_id = "t1";
    return request;
}

TEST(SessionSendFrame, GoldenFrameWithWorkspaceBindingMetadataAndAttachments)
{
    GatewaySendRequest request;
    request.message = "hi";
    // The padding is deliberate: mode comes out as " code " in the frame, while the padded session
    // id, folders and trace id below come out trimmed.
    request.mode = " code ";
    request.attachments = { Json::parse(R"({"inlineText":{"text":"x"},"kind":"text","name":"a.md","source":"composer"})") };
    request.session_id = " s1 ";
    request.session_turn_id = "t1";
    request.worktree_environment = "worktree";
    request.work_dir = " /w ";
    request.workspace_root = " /w ";
    // Roots are trimmed one by one and blank ones dropped, so these two entries become ["/a"].
    request.bound_roots = std::vector<std::string> { " /a ", "  " };
    request.chat_history_id = "h1";
    request.trace_id = " tr ";
    // Set here although the expected text has no trace of it, which pins that the value does not
    // leak into the frame.
    request.cua_mode = "auto";

    // The command id appears three times in the result: as commandId, as payload.id, and behind
    // the prefix "frame_" as the frame's own id. The trace id and protocol version are likewise
    // written both in the payload and at the top level.
    Json const frame = build_session_send_frame(std::move(request), "cmd_desktop_send_1700000000000_7");
    EXPECT_EQ(frame.dump(),
              R"json({"commandId":"cmd_desktop_send_1700000000000_7","id":"frame_cmd_desktop_send_1700000000000_7",)json"
              R"json("payload":{"id":"cmd_desktop_send_1700000000000_7","name":"session.send","params":{)json"
              R"json("attachments":[{"inlineText":{"text":"x"},"kind":"text","name":"a.md","source":"composer"}],)json"
              R"json("context":{"workDir":"/w","workspaceBinding":{"boundRoots":["/a"],"lifecycleOwner":"kelvo",)json"
              R"json("mode":"worktree","rootPath":"/w","workspaceRoot":"/w"}},"message":"hi",)json"
              R"json("metadata":{"chatHistoryId":"h1","sessionTurnId":"t1"},"mode":" code ","sessionId":"s1",)json"
              R"json("turnId":"t1","worktreeEnvironment":"worktree"},"protocolVersion":"1","traceId":"tr"},)json"
              R"json("protocolVersion":"1","traceId":"tr","type":"command"})json");
}

TEST(SessionSendFrame, EveryOptionalTextIsTrimmedOrLeftOut)
{
    GatewaySendRequest request = minimal_request();
    request.session_id = " ";
    request.reasoning_model = " gpt ";
    // U+3000 is the ideographic space, several bytes long in UTF-8. Trimming must recognise it as
    // blank, since an ASCII-only trim would let outputLanguage through.
    request.output_language = "\u3000";
    request.worktree_environment = "";
    request.worktree_base_ref = " main ";
    request.worktree_branch_mode = " ";
    request.worktree_branch_name = " feature ";
    request.worktree_base_branch = "\t";
    request.display_as = " ";
    request.task_title_snapshot = " Title ";
    request.chat_history_id = "";
    request.trace_id = "  ";
    Json const frame = build_session_send_frame(std::move(request), "c");
    EXPECT_EQ(frame.at("payload").at("params").dump(),
              R"({"attachments":[],"message":"hi","metadata":{"sessionTurnId":"t1","taskTitleSnapshot":"Title"},)"
              R"("mode":"chat","reasoningModel":"gpt","turnId":"t1","worktreeBaseRef":"main",)"
              R"("worktreeBranchName":"feature"})");
    // The params text cannot show this, because the trace id lives outside params. A blank one
    // must remove the key instead of writing an empty string.
    EXPECT_FALSE(frame.contains("traceId"));
}

TEST(SessionSendFrame, ParameterRules)
{
    // One case: change edits a fresh minimal request, and expected_params is the complete params
    // object, so an unexpected extra key fails the row just as a missing one does.
    struct Row {
        char const* name;
        std::function<void(GatewaySendRequest&)> change;
        char const* expected_params;
    };
    Row const rows[] = {
        { "bare request still carries empty attachments",
          [](GatewaySendRequest& r) {
              // An empty message is still written as "", unlike the optional texts, which
              // disappear when blank.
              r.message = "";
              // Without a turn id both turnId and metadata.sessionTurnId go, and metadata, having
              // nothing left in it, is omitted too.
              r.session_turn_id.reset();
          },
          R"({"attachments":[],"message":"","mode":"chat"})" },
        { "worktree with a leading space is local",
          [](GatewaySendRequest& r) {
              // The binding's mode is decided on the text as given, but the parameter is written
              // trimmed. So " worktree" gives mode "local" with owner "none", while
              // worktreeEnvironment still reads "worktree". Trimming before the decision would
              // change this result.
              r.worktree_environment = " worktree";
              r.work_dir = "/w";
          },
          R"({"attachments":[],"context":{"workDir":"/w","workspaceBinding":{"lifecycleOwner":"none","mode":"local",)"
          R"("rootPath":"/w"}},"message":"hi","metadata":{"sessionTurnId":"t1"},"mode":"chat","turnId":"t1",)"
          R"("worktreeEnvironment":"worktree"})" },
        { "capitalised worktree is local",
          [](GatewaySendRequest& r) {
              // The match is case-sensitive and the value is passed on with its capital, not
              // normalised.
              r.worktree_environment = "Worktree";
              r.work_dir = "/w";
          },
          R"({"attachments":[],"context":{"workDir":"/w","workspaceBinding":{"lifecycleOwner":"none","mode":"local",)"
          R"("rootPath":"/w"}},"message":"hi","metadata":{"sessionTurnId":"t1"},"mode":"chat","turnId":"t1",)"
          R"("worktreeEnvironment":"Worktree"})" },
        { "blank folder drops the whole binding",
          [](GatewaySendRequest& r) {
              r.worktree_environment = "worktree";
              // The folder is the key to the binding: once it trims to nothing, the root,
              // checkout, write target and bound roots set below are ignored and context vanishes.
              // worktreeEnvironment does not depend on it and stays.
              r.work_dir = "  ";
              r.workspace_root = "/root";
              r.main_checkout_path = "/main";
              r.default_write_target = "/target";
              r.bound_roots = std::vector<std::string> { "/a" };
          },
          R"({"attachments":[],"message":"hi","metadata":{"sessionTurnId":"t1"},"mode":"chat","turnId":"t1",)"
          R"("worktreeEnvironment":"worktree"})" },
        { "binding carries checkout and write target; blank roots only drop boundRoots",
          [](GatewaySendRequest& r) {
              // No worktree environment is set, so the binding falls back to mode "local" and
              // owner "none", and rootPath repeats the folder.
              r.work_dir = "/w";
              r.main_checkout_path = " /main ";
              r.default_write_target = " /target ";
              r.workspace_root = " ";
              r.bound_roots = std::vector<std::string> { " ", "" };
          },
          R"({"attachments":[],"context":{"workDir":"/w","workspaceBinding":{"defaultWriteTarget":"/target",)"
          R"("lifecycleOwner":"none","mainCheckoutPath":"/main","mode":"local","rootPath":"/w"}},"message":"hi",)"
          R"("metadata":{"sessionTurnId":"t1"},"mode":"chat","turnId":"t1"})" },
        { "requiresVision true is written",
          [](GatewaySendRequest& r) { r.requires_vision = true; },
          R"({"attachments":[],"message":"hi","metadata":{"sessionTurnId":"t1"},"mode":"chat","requiresVision":true,)"
          R"("turnId":"t1"})" },
        { "null follow-up is written, null skill invocation is not",
          [](GatewaySendRequest& r) {
              // The two fields treat a JSON null differently: questionFollowup passes it on as an
              // explicit null, whereas skillInvocation counts it as not given.
              r.question_followup = Json(nullptr);
              r.skill_invocation = Json(nullptr);
          },
          R"({"attachments":[],"message":"hi","metadata":{"sessionTurnId":"t1"},"mode":"chat",)"
          R"("questionFollowup":null,"turnId":"t1"})" },
        { "object-only values drop other types",
          [](GatewaySendRequest& r) {
              // These three must be JSON objects, so a string, an array and a null are dropped
              // without an error. skill_invocation has no such rule, and its plain string is kept.
              r.reasoning_model_snapshot = Json("snapshot");
              r.presentation = Json::array();
              r.template_dependency_context = Json(nullptr);
              r.skill_invocation = Json("skill");
          },
          R"({"attachments":[],"message":"hi","metadata":{"sessionTurnId":"t1"},"mode":"chat",)"
          R"("skillInvocation":"skill","turnId":"t1"})" },
        { "object values are written unchanged",
          [](GatewaySendRequest& r) {
              // Text inside an object is not trimmed, so " m " keeps its spaces, and an empty
              // object still counts as a value.
              r.reasoning_model_snapshot = Json::parse(R"({"id":" m "})");
              r.presentation = Json::object();
              r.template_dependency_context = Json::parse(R"({"deps":[1]})");
          },
          R"({"attachments":[],"message":"hi","metadata":{"sessionTurnId":"t1"},"mode":"chat","presentation":{},)"
          R"("reasoningModelSnapshot":{"id":" m "},"templateDependencyContext":{"deps":[1]},"turnId":"t1"})" },
        { "empty knowledge scopes are written into metadata, null ones are not",
          [](GatewaySendRequest& r) {
              r.knowledge_scopes = Json::array();
              // With the turn id gone, the empty scopes array is the sole reason metadata exists
              // here, which shows that an empty array counts as content.
              r.session_turn_id.reset();
          },
          R"({"attachments":[],"message":"hi","metadata":{"knowledgeScopes":[]},"mode":"chat"})" },
        { "null knowledge scopes leave metadata out",
          [](GatewaySendRequest& r) {
              r.knowledge_scopes = Json(nullptr);
              r.session_turn_id.reset();
          },
          R"({"attachments":[],"message":"hi","mode":"chat"})" },
        { "tool invocations keep named objects only",
          [](GatewaySendRequest& r) {
              // Entries need to be objects with a non-blank name: the blank name and the number 3
              // are dropped. The name is trimmed just for that test, so the kept entry still says
              // " run ".
              r.tool_invocations = std::vector<Json> { Json::parse(R"({"name":" "})"), Json(3),
                                                       Json::parse(R"({"name":" run ","args":{"a":1}})") };
          },
          R"({"attachments":[],"message":"hi","metadata":{"sessionTurnId":"t1"},"mode":"chat",)"
          R"("toolInvocations":[{"args":{"a":1},"name":" run "}],"turnId":"t1"})" },
        { "reverted changes are filtered into context",
          [](GatewaySendRequest& r) {
              // Entries without a usable filePath are dropped and the kept one retains its other
              // fields. No folder is set, so context can exist without a workDir or a binding.
              r.reverted_changes = std::vector<Json> { Json::parse(R"({"filePath":"a.txt","hunks":2})"),
                                                       Json::parse(R"({"filePath":""})"), Json(nullptr) };
          },
          R"({"attachments":[],"context":{"revertedChanges":[{"filePath":"a.txt","hunks":2}]},"message":"hi",)"
          R"("metadata":{"sessionTurnId":"t1"},"mode":"chat","turnId":"t1"})" },
        { "no kept reverted change and no folder leaves context out",
          [](GatewaySendRequest& r) { r.reverted_changes = std::vector<Json> { Json::parse(R"({"filePath":""})") }; },
          R"({"attachments":[],"message":"hi","metadata":{"sessionTurnId":"t1"},"mode":"chat","turnId":"t1"})" },
        { "computer-use mode is not read",
          [](GatewaySendRequest& r) { r.cua_mode = "auto"; },
          R"({"attachments":[],"message":"hi","metadata":{"sessionTurnId":"t1"},"mode":"chat","turnId":"t1"})" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, because change edits the request and the builder then takes it
        // over; sharing one would carry settings from row to row.
        GatewaySendRequest request = minimal_request();
        row.change(request);
        Json const frame = build_session_send_frame(std::move(request), "c");
        EXPECT_EQ(frame.at("payload").at("name"), "session.send");
        EXPECT_EQ(frame.at("payload").at("params").dump(), row.expected_params);
    }
}

} // namespace
