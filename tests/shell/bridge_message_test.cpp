/*
 * Checks both directions of the bridge between page and shell: parse_bridge_message turns a JSON
 * text into a call or an error, and bridge_answer_text turns a command's result into the text sent
 * back. Malformed input runs through a table whose rows say what the reason must mention and
 * whether token and id survive for an answer. Nesting is tested at the exact edge of its limit.
 */
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

namespace {

TEST(BridgeMessage, ReadsAWellFormedCall)
{
    auto call = shell::parse_bridge_message(R"({"token":"abc","id":7,"cmd":"ping","payload":{"a":[1,2]}})");
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->token, "abc");
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->command, "ping");
    EXPECT_EQ(call->payload, Json::parse(R"({"a":[1,2]})"));
}

TEST(BridgeMessage, AnAbsentOrNullPayloadIsTheEmptyObject)
{
    for (char const* text : { R"({"token":"t","id":1,"cmd":"ping"})", R"({"token":"t","id":1,"cmd":"ping","payload":null})" }) {
        SCOPED_TRACE(text);
        auto call = shell::parse_bridge_message(text);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->payload, Json::object());
    }
}

struct MalformedCase {
    char const* name;
    char const* text;
    bool answerable; // token and id could be read, so the page still gets an error answer
    char const* message_part;
};

// GoogleTest finds this function by argument-dependent lookup and prints the row's name on a
// failure instead of its raw bytes.
void PrintTo(MalformedCase const& row, std::ostream* out) { *out << row.name; }

class MalformedBridgeMessage : public testing::TestWithParam<MalformedCase> { };

TEST_P(MalformedBridgeMessage, IsRefusedWithAReasonAndNeverThrows)
{
    auto const& row = GetParam();
    auto call = shell::parse_bridge_message(row.text);
    ASSERT_FALSE(call);
    EXPECT_NE(call.error().message.find(row.message_part), std::string::npos) << call.error().message;
    // The row "no_command" yields token "t" and id 3, so both are filled and it is answerable. The
    // row "no_id" leaves the id empty, which is enough to make it unanswerable.
    EXPECT_EQ(call.error().token.has_value() && call.error().id.has_value(), row.answerable);
}

// The last argument names each test after its row. GoogleTest takes only unique names of letters,
// digits and underscores, so new rows must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, MalformedBridgeMessage,
    testing::Values(
        MalformedCase { "not_json", "{token:", false, "not valid JSON" },
        MalformedCase { "empty", "", false, "not valid JSON" },
        MalformedCase { "byte_order_mark", "\xEF\xBB\xBF{\"token\":\"t\",\"id\":1,\"cmd\":\"ping\"}", false,
            "not valid JSON" },
        MalformedCase { "not_an_object", R"(["ping"])", false, "JSON object" },
        MalformedCase { "duplicate_key", R"({"token":"t","id":1,"cmd":"ping","cmd":"other"})", false, "not valid JSON" },
        MalformedCase { "nested_duplicate_key", R"({"token":"t","id":1,"cmd":"x","payload":{"a":1,"a":2}})", false,
            "not valid JSON" },
        MalformedCase { "no_token", R"({"id":1,"cmd":"ping"})", false, "token" },
        MalformedCase { "empty_token", R"({"token":"","id":1,"cmd":"ping"})", false, "token" },
        MalformedCase { "no_id", R"({"token":"t","cmd":"ping"})", false, "id" },
        MalformedCase { "text_id", R"({"token":"t","id":"1","cmd":"ping"})", false, "id" },
        MalformedCase { "fractional_id", R"({"token":"t","id":1.5,"cmd":"ping"})", false, "id" },
        MalformedCase { "negative_id", R"({"token":"t","id":-1,"cmd":"ping"})", false, "id" },
        MalformedCase { "zero_id", R"({"token":"t","id":0,"cmd":"ping"})", false, "id" },
        MalformedCase { "no_command", R"({"token":"t","id":3})", true, "cmd" },
        MalformedCase { "command_not_text", R"({"token":"t","id":3,"cmd":["ping"]})", true, "cmd" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(BridgeMessage, NestingIsBoundedSoNoLaterStepOverflowsTheStack)
{
    // Copying and serialising a value recurse once per level: an append_log message nested 200000 deep took the
    // process down when the log writer copied its data for redaction.
    auto const message = [](std::size_t depth) {
        // Three objects surround the arrays (message, payload, entry), so with the limit of 512 a
        // depth of 509 gives exactly 512 levels.
        return R"({"token":"t","id":4,"cmd":"append_log","payload":{"entry":{"source":"ui","event":"e","data":)"
            + std::string(depth, '[') + std::string(depth, ']') + "}}}";
    };
    auto const shallow = shell::parse_bridge_message(message(shell::MAX_BRIDGE_MESSAGE_DEPTH - 3));
    EXPECT_TRUE(shallow) << shallow.error().message;
    // One array more than the accepted message makes 513 levels, the smallest refused nesting. The
    // depth of 200000 shows that parsing and refusing survive input far beyond the limit.
    for (std::size_t depth : { shell::MAX_BRIDGE_MESSAGE_DEPTH - 2, std::size_t(200000) }) {
        SCOPED_TRACE(depth);
        auto const deep = shell::parse_bridge_message(message(depth));
        ASSERT_FALSE(deep);
        EXPECT_EQ(deep.error().message, "bridge message is nested deeper than 512 levels");
        // The refusal still carries token and id, so the page can be answered here too.
        EXPECT_EQ(deep.error().token, "t");
        EXPECT_EQ(deep.error().id, 4u);
    }
}

TEST(BridgeAnswer, CarriesTheValueOrTheErrorAsData)
{
    EXPECT_EQ(Json::parse(shell::bridge_answer_text(Json("pong"))), Json::parse(R"({"ok":"pong"})"));
    EXPECT_EQ(Json::parse(shell::bridge_answer_text(Json())), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(Json::parse(shell::bridge_answer_text(command_failure("Command x not found"))),
              Json::parse(R"({"error":"Command x not found"})"));
    CommandResult structured = std::unexpected(CommandError::object(Json { { "code", "busy" } }));
    EXPECT_EQ(Json::parse(shell::bridge_answer_text(structured)), Json::parse(R"({"error":{"code":"busy"}})"));
}

TEST(BridgeAnswer, RawBytesTravelAsBase64AndReadyTextAsItIs)
{
    CommandResult bytes = OrderedJson::binary({0x00, 0x01, 0xFF});
    // The 24 bits of 00 01 FF split into the sextets 0, 0, 7 and 63, which Base64 writes as A, A,
    // H and /. Raw bytes get their own key instead of "ok".
    EXPECT_EQ(shell::bridge_answer_text(bytes), R"({"bytes":"AAH/"})");
    std::string const list = "[0,1,255]";
    CommandResult ready = ReadyJson(std::vector<std::uint8_t>(list.begin(), list.end()));
    EXPECT_EQ(shell::bridge_answer_text(ready), R"({"ok":[0,1,255]})");
}

TEST(BridgeAnswer, ReplacesInvalidUtf8InsteadOfFailing)
{
    // 0xFF can't occur in valid UTF-8. It comes back as U+FFFD, the bytes EF BF BD, with the text
    // around it intact.
    std::string text = shell::bridge_answer_text(Json(std::string("bad \xff byte")));
    auto answer = Json::parse(text);
    EXPECT_EQ(answer["ok"], "bad \xEF\xBF\xBD byte");
}

} // namespace
