/*
 * Checks the frames built for a computer-use send and for a wait decision, from filled request or
 * raw arguments through to the JSON inside the command envelope. The send builder cannot fail, so
 * its tests compare frames directly. The wait-decision builder returns either a frame or a refusal
 * text, so its table holds one of the two for each row.
 */
#include "gateway/client/cua_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace gateway_client;

TEST(CuaSendFrame, GoldenFrameReadsOnlyItsFields)
{
    GatewaySendRequest request;
    request.message = " go ";
    // The mode is set here but has no counterpart in the expected text.
    request.mode = "cua";
    request.session_id = "s";
    // One value feeds two places: after trimming, "t" appears as metadata.sessionTurnId and again
    // as params.turnId.
    request.session_turn_id = " t ";
    request.skill_invocation = Json::parse(R"({"name":"k"})");
    // The second tool has a blank name and is dropped, which leaves [{"name":"t1"}].
    request.tool_invocations = std::vector<Json> { Json::parse(R"({"name":"t1"})"), Json::parse(R"({"name":" "})") };
    request.chat_history_id = "h";
    request.display_as = " d ";
    request.task_title_snapshot = "";
    request.cua_mode = "auto";
    request.work_dir = " /w ";
    request.trace_id = "tr";
    // None of these belong to a computer-use send.
    request.reasoning_model = "r";
    request.output_language = "en";
    request.workspace_root = "/x";
    request.worktree_environment = "worktree";
    request.knowledge_scopes = Json::array();
    request.requires_vision = true;
    request.reverted_changes = std::vector<Json> { Json::parse(R"({"filePath":"a"})") };

    Json const frame = build_cua_send_frame(std::move(request), "c1");
    // Comparing the dumped text, not parsed values, also pins key order and spacing. The trace
    // identifier must appear on both the frame and its payload.
    EXPECT_EQ(frame.dump(),
              R"json({"commandId":"c1","id":"frame_c1","payload":{"id":"c1","name":"cua.send","params":{)json"
              R"json("attachments":[],"context":{"workDir":"/w"},"message":" go ","metadata":{"chatHistoryId":"h",)json"
              R"json("cuaMode":"auto","displayAs":"d","sessionTurnId":"t"},"sessionId":"s",)json"
              R"json("skillInvocation":{"name":"k"},"toolInvocations":[{"name":"t1"}],"turnId":"t"},)json"
              R"json("protocolVersion":"1","traceId":"tr"},"protocolVersion":"1","traceId":"tr","type":"command"})json");
}

TEST(CuaSendFrame, BlankOptionalFieldsLeaveOnlyMessageAndAttachments)
{
    GatewaySendRequest request;
    request.message = "";
    request.session_id = " ";
    request.session_turn_id = "";
    request.skill_invocation = Json(nullptr);
    request.tool_invocations = std::vector<Json> {};
    request.chat_history_id = " ";
    request.display_as = "\t";
    // This is the ideographic space, so blank has to mean Unicode white space and not just ASCII.
    request.task_title_snapshot = "\u3000";
    request.cua_mode = " ";
    request.work_dir = "  ";
    request.trace_id = " ";
    Json const frame = build_cua_send_frame(std::move(request), "c");
    // With nothing left to hold, the metadata and context objects disappear too instead of being
    // written as {}. The empty message and the empty attachments list stay.
    EXPECT_EQ(frame.at("payload").at("params").dump(), R"({"attachments":[],"message":""})");
    EXPECT_FALSE(frame.contains("traceId"));
    EXPECT_FALSE(frame.at("payload").contains("traceId"));
}

TEST(CuaFrames, WaitDecision)
{
    struct Row {
        char const* name;
        std::optional<std::string> request_id;
        std::string decision;
        char const* params;
        char const* error;
    };
    // A row sets either params or error and leaves the other null. The decision is trimmed but
    // case-sensitive, so " End " is refused and reported as "End". The request identifier is
    // checked before the decision.
    Row const rows[] = {
        { "end between blanks", " r1 ", "  end ", R"({"decision":"end","requestId":"r1"})", nullptr },
        { "continue", "r1", "continue", R"({"decision":"continue","requestId":"r1"})", nullptr },
        { "capitalised", "r1", " End ", nullptr, "Invalid CUA wait decision: End" },
        { "other word", "r1", "stop", nullptr, "Invalid CUA wait decision: stop" },
        { "missing request before bad decision", std::nullopt, "stop", nullptr,
          "cua.wait_decision requestId must be a non-empty string" },
        { "blank request", " ", "end", nullptr, "cua.wait_decision requestId must be a non-empty string" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const built = build_cua_wait_decision_frame(row.request_id, row.decision, "c");
        if (row.error) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), row.error);
            // Refusal rows must stop here, because their params pointer is null and there is no
            // frame to read.
            continue;
        }
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->at("payload").at("name"), "cua.wait_decision");
        EXPECT_EQ(built->at("payload").at("params").dump(), row.params);
    }
}

} // namespace
