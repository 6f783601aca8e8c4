// Small pure helpers of the Gateway runtime: frame members, log texts of JSON values, error texts, stderr lines,
// Node.js version lines, exit statuses and the meta of a frame about to be written.
#include "gateway/runtime/exit_status.h"
#include "gateway/runtime/frame_accessors.h"
#include "gateway/runtime/handshake.h"
#include "gateway/runtime/node_probe.h"
#include "gateway/runtime/stderr_reader.h"
#include "gateway/runtime/stdin_writer.h"

#include <gtest/gtest.h>

using namespace gateway_runtime;

// Checks small helpers that turn loosely shaped input (parsed frames, stderr lines, version lines,
// exit statuses) into optionals, booleans or log texts. Each test calls its helpers directly on
// literal input and shares nothing with the others. Much of it concerns bad input: a missing
// member, a wrong type or text that is not JSON must give an empty result, a dash or a fallback,
// not an exception.
TEST(FrameAccessors, MembersOfTheWrongTypeCountAsAbsent)
{
    EXPECT_EQ(frame_type(Json::parse(R"({"type":"result"})")), "result");
    EXPECT_EQ(frame_type(Json::parse(R"({"type":5})")), std::nullopt);
    EXPECT_EQ(frame_type(Json::parse("[1,2]")), std::nullopt);
    EXPECT_EQ(frame_status(Json::parse(R"({"payload":{"status":"ready"}})")), "ready");
    EXPECT_EQ(frame_status(Json::parse(R"({"payload":{"status":true}})")), std::nullopt);
    // A payload that is plain text has no members to look up, so the lookup must check for an
    // object first.
    EXPECT_EQ(frame_status(Json::parse(R"({"payload":"ready"})")), std::nullopt);
    // Status counts only inside the payload; one at the top level is ignored.
    EXPECT_EQ(frame_status(Json::parse(R"({"status":"ready"})")), std::nullopt);
}

TEST(FrameAccessors, LogTextsOfJsonValues)
{
    // One character, é, written as its two UTF-8 bytes; the length of 2 expected below is
    // therefore a byte count.
    Json const two_byte = "\xC3\xA9";
    Json const number = 1.5;
    Json const integer = 42;
    Json const text_true = "true";
    Json const boolean = false;
    Json const list = Json::parse("[1,2,3]");
    EXPECT_EQ(json_string_len(&two_byte), "2");
    EXPECT_EQ(json_string_len(&number), "-");
    // The text "true" is not a boolean, so it is not converted and prints a dash.
    EXPECT_EQ(json_bool(&text_true), "-");
    EXPECT_EQ(json_bool(&boolean), "false");
    EXPECT_EQ(json_number(&number), "1.5");
    EXPECT_EQ(json_number(&integer), "42");
    // A null pointer stands for an absent member and prints the same dash as a wrong type.
    EXPECT_EQ(json_number(nullptr), "-");
    EXPECT_EQ(json_array_len(&list), "3");
    EXPECT_EQ(json_array_len(&integer), "-");
}

TEST(ErrorMessage, KeepsTheCodeOnlyForConflictAndRecoveryCodes)
{
    struct Row {
        char const* error; // null: absent
        char const* expected;
    };
    // A kept code goes in front as "code: message", and the fallback fills in for a missing
    // message without losing the code, as in the sync_conflict row. Other codes are dropped, so
    // agent-core.other leaves just "gone".
    Row const rows[] = {
        {R"({"code":"agent-core.turn_recovery.lost","message":"gone"})", "agent-core.turn_recovery.lost: gone"},
        {R"({"code":"agent-core.other","message":"gone"})", "gone"},
        {R"({"code":"agent-core.template_dependencies.sync_conflict"})",
         "agent-core.template_dependencies.sync_conflict: fallback"},
        {R"({"code":"agent-core.template_dependencies.authoring_changed","message":"m"})",
         "agent-core.template_dependencies.authoring_changed: m"},
        {R"({"message":7})", "fallback"},
        {R"("not an object")", "fallback"},
        {nullptr, "fallback"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.error ? row.error : "<absent>");
        // The absent case needs its own branch: it passes a null pointer, and there is no text to
        // parse.
        if (!row.error) {
            EXPECT_EQ(error_message(nullptr, "fallback"), row.expected);
            continue;
        }
        Json const error = Json::parse(row.error);
        EXPECT_EQ(error_message(&error, "fallback"), row.expected);
    }
}

TEST(GatewayStderrIsWarning, TaggedJsonDecidesByItsEvent)
{
    struct Row {
        char const* line;
        bool warning;
    };
    // An untagged line is a warning. After an exact tag and a space, text that is not JSON is a
    // warning too, while valid JSON without a text event is not. The last two rows carry the
    // harmless provider.started event but miss the space or the lower case, so they count as
    // untagged and warn.
    Row const rows[] = {
        {"    at Object.<anonymous> (/app/stdio.js:1:1)", true},
        {R"([kelvo-provider] {"event":"provider.retry_wait"})", true},
        {R"([kelvo-provider] {"event":"provider_retry_wait"})", true},
        {R"([kelvo-provider] {"event":"provider.request.failed"})", true},
        {R"([kelvo-cua] {"event":"cua_error"})", true},
        {R"([kelvo-provider] {"event":"provider.started"})", false},
        {"[kelvo-cua] not json", true},
        {R"([kelvo-provider] {"message":"no event"})", false},
        {"[kelvo-provider] [1,2]", false},
        {R"([kelvo-provider] {"event":5})", false},
        {R"([kelvo-provider]{"event":"provider.started"})", true},
        {R"([KELVO-PROVIDER] {"event":"provider.started"})", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(gateway_stderr_is_warning(row.line), row.warning);
    }
}

TEST(NodeVersionText, NeedsAVAndADigit)
{
    EXPECT_TRUE(is_node_version_text("v20.11.1"));
    // A single digit after the v is enough; no dots are required.
    EXPECT_TRUE(is_node_version_text("v0"));
    EXPECT_FALSE(is_node_version_text("20.11.1"));
    EXPECT_FALSE(is_node_version_text("v"));
    EXPECT_FALSE(is_node_version_text(""));
    EXPECT_FALSE(is_node_version_text("V20"));
    EXPECT_FALSE(is_node_version_text("vx"));
}

TEST(FormatExitStatus, CodesAndSignals)
{
    EXPECT_EQ(format_exit_status(0), "exitCode=0 signal=unsupported");
    // The code prints as a signed 32-bit number: 0xC0000005 is 3221225477, and less 4294967296
    // that is -1073741819.
    EXPECT_EQ(format_exit_status(static_cast<std::int32_t>(0xC0000005u)), "exitCode=-1073741819 signal=unsupported");
    EXPECT_EQ(format_exit_status(platform_process::ExitStatus{.code = 1, .signal = std::nullopt}),
              "exitCode=1 signal=unsupported");
    // With no exit code the text says none, and a known signal number takes the place of
    // "unsupported".
    EXPECT_EQ(format_exit_status(platform_process::ExitStatus{.code = std::nullopt, .signal = 9}),
              "exitCode=none signal=9");
}

TEST(GatewayStdinFrameMeta, NamesTheFrameOrNothing)
{
    auto meta = parse_gateway_stdin_frame_meta(
        R"({"type":"command","commandId":"cmd_1","payload":{"name":"session.send"}})");
    EXPECT_EQ(meta.frame_type, "command");
    EXPECT_EQ(meta.command, "session.send");
    EXPECT_EQ(meta.command_id, "cmd_1");

    // This is valid JSON with the wrong types, so each field comes back empty on its own account.
    meta = parse_gateway_stdin_frame_meta(R"({"type":1,"commandId":null,"payload":"x"})");
    EXPECT_EQ(meta.frame_type, std::nullopt);
    EXPECT_EQ(meta.command, std::nullopt);
    EXPECT_EQ(meta.command_id, std::nullopt);

    // Text that does not parse gives an empty meta rather than an exception, so a caller can
    // describe any line.
    meta = parse_gateway_stdin_frame_meta("not json {");
    EXPECT_EQ(meta.frame_type, std::nullopt);
}

TEST(HandshakeCommandFrame, IsTheEnvelopeWithEmptyParamsAndNoTrace)
{
    // The dump lists keys in sorted order, so the whole text can be compared and an added member
    // such as traceId would fail the test. The command id appears as commandId and as the
    // payload's id, and with "frame_" in front it is the frame's id.
    EXPECT_EQ(build_gateway_command_frame("runtime.version.get", "cmd_gateway_runtime_version").dump(),
              R"({"commandId":"cmd_gateway_runtime_version","id":"frame_cmd_gateway_runtime_version",)"
              R"("payload":{"id":"cmd_gateway_runtime_version","name":"runtime.version.get","params":{},)"
              R"("protocolVersion":"1"},"protocolVersion":"1","type":"command"})");
}
