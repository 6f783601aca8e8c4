// The fast frame reader and writer must agree with the general JSON parser and serialiser on every line: the same
// value (and number kind) or bytes for valid input, and the general one's verdict for anything else; a reply's
// data read straight into its text must be the text its value serialises to.
#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/frame_writer.h"
#include "support/json_text_scan.h"
#include "support/ready_json.h"
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gateway_runtime;
using namespace json_text;

namespace {

std::optional<Json> general(std::string_view text)
{
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// Same shape and the same kind of number everywhere (an unsigned 1 and a double 1.0 compare equal in Json).
void expect_same(Json const& a, Json const& b)
{
    ASSERT_EQ(a.type(), b.type());
    EXPECT_EQ(a.dump(), b.dump());
    if (a.is_object())
        for (auto const& [key, value] : a.items())
            expect_same(value, b.at(key));
    if (a.is_array())
        for (std::size_t i = 0; i < a.size(); ++i)
            expect_same(a[i], b[i]);
}

} // namespace

TEST(FrameParser, AgreesWithTheGeneralParser)
{
    std::string const inputs[] = {
        R"({"type":"result","commandId":"cmd_1","payload":{"ok":true,"data":[1,-2,3.5,1e3,-0,0.0,true,false,null]}})",
        "  \t{ \"a\" : [ ] , \"b\" : { } }\r\n",
        R"("text")", "5", "-0", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "1e400", "1.7976931348623157e308", "4.9e-324", "0.1", "123456789012345678901234567890",
        R"({"a":1,"a":2})",
        R"("\u00e9\u20ac\ud83d\ude00 \" \\ \/ \b \f \n \r \t")",
        "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
        // Rejected by the general parser: each must not get a value from the fast one either.
        "", " ", "{", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "1e", "+1", "-", "--1", "NaN", "tru", "nulls", "[1 2]",
        "{\"a\" 1}", "{1:2}", "\"abc", "\"a\x01\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
        "\"\\ud800\\u0041\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
        "\"\xff\"", "\"\xc3\"", "{} {}", "[1] x", "\xef\xbb\xbf{}",
    };
    for (auto const& input : inputs) {
        SCOPED_TRACE(input);
        auto const expected = general(input);
        auto const fast = parse_frame_fast(input);
        if (!expected) {
            EXPECT_FALSE(fast) << fast->dump();
            EXPECT_FALSE(parse_gateway_frame(input));
            continue;
        }
        // Left to the general parser is fine; a different value is not.
        if (fast)
            expect_same(*fast, *expected);
        expect_same(parse_gateway_frame(input).value(), *expected);
    }
}

TEST(FrameParser, DeepNestingIsLeftToTheGeneralParserUpToALimit)
{
    std::string const deep = std::string(400, '[') + std::string(400, ']');
    EXPECT_FALSE(parse_frame_fast(deep));
    EXPECT_EQ(parse_gateway_frame(deep).value().dump().size(), deep.size());

    // Forwarding a frame nested without bound would overflow the stack; it is refused as invalid instead.
    std::string const unbounded = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(parse_gateway_frame(unbounded), std::unexpected(std::string("nested deeper than 512 levels")));
}

TEST(FrameParser, LargeStringsComeThroughWhole)
{
    std::string blob(1 << 20, 'x');
    blob[1000] = '\\';
    blob.insert(1001, "n\xc3\xa9");
    Json const frame{{"payload", {{"data", {{"blob", blob}}}}}};
    auto const fast = parse_frame_fast(frame.dump());
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, frame);
}

TEST(FrameWriter, WritesWhatTheGeneralSerialiserWrites)
{
    Json const values[] = {
        Json::parse(R"({"b":[1,-2,3.5,1e300,-0.0,0.1,true,false,null,{}],"a":{"x":[]},"":""})"),
        Json("quote \" backslash \\ slash / controls \b\f\n\r\t \x01\x1f\x7f"),
        Json("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
        Json(std::string(1 << 16, 'x') + "\n"),
        Json::parse(std::string(300, '[') + std::string(300, ']')),
        Json(18446744073709551615ULL),
        Json(-9223372036854775807LL - 1),
        Json(nullptr),
    };
    for (auto const& value : values) {
        auto const expected = value.dump();
        SCOPED_TRACE(expected.substr(0, 80));
        EXPECT_EQ(dump_gateway_frame(value), expected);
    }
    for (auto const* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        SCOPED_TRACE(bad);
        EXPECT_ANY_THROW((void)Json(bad).dump());
        EXPECT_ANY_THROW((void)dump_gateway_frame(Json{{"k", bad}}));
    }
}

// The writer takes a value only when it can write all of it, before a byte of it is written; once it has, its text
// is handed on in pieces, each all that was written so far.
TEST(FrameWriter, TakesOnlyWhatItCanWriteAndHandsItsTextOnInPieces)
{
    struct Row {
        char const* what;
        Json value;
        bool takes;
    };
    Row const rows[] = {
        {"plain", Json{{"k", {1, "\xc3\xa9", nullptr}}}, true},
        {"a text that is not UTF-8", Json{{"k", {1, "a\xc3"}}}, false},
        {"a key that is not UTF-8", Json{{"k", {{"\xff", 1}}}}, false},
        {"binary", Json{{"k", Json::binary({1, 2})}}, false},
        {"nested past the limit", Json::parse(std::string(300, '[') + std::string(300, ']')), false},
    };
    for (auto const& row : rows)
        EXPECT_EQ(frame_writer_takes(row.value), row.takes) << row.what;

    Json messages = Json::array();
    for (int i = 0; i < 3000; ++i)
        messages.push_back({{"n", i}, {"text", std::string(100, char('a' + i % 26)) + "\n\"\xe4\xbd\xa0"}});
    std::vector<std::string> pieces;
    auto const text = write_gateway_frame(messages, [&](std::string_view so_far) { pieces.emplace_back(so_far); });
    EXPECT_EQ(text, messages.dump());
    ASSERT_GE(pieces.size(), 4u);
    std::size_t before = 0;
    for (auto const& piece : pieces) {
        EXPECT_GE(piece.size() - before, FRAME_PIECE_BYTES);
        EXPECT_EQ(piece, text.substr(0, piece.size()));
        before = piece.size();
    }
}

// The word-at-a-time scan finds the first byte to stop at wherever it sits in a word, and nothing that only lies
// next to a stop byte in value stops it.
TEST(PlainJsonRun, StopsAtTheFirstQuoteBackslashControlOrHighByteAtAnyOffset)
{
    std::string const near_misses = " !#[]~\x7f/0aZ";
    for (std::size_t at = 0; at < 40; ++at) {
        for (char stop : {'"', '\\', '\x00', '\x01', '\x1f', '\x80', '\xc3', '\xff'}) {
            std::string text(48, 'a');
            for (std::size_t i = 0; i < at; ++i)
                text[i] = near_misses[i % near_misses.size()];
            text[at] = stop;
            text[at + 1] = '"'; // a later stop never wins
            EXPECT_EQ(plain_json_run(text.data(), text.size()), at) << "stop " << int(stop) << " at " << at;
        }
    }
    std::string const plain(37, 'q');
    EXPECT_EQ(plain_json_run(plain.data(), plain.size()), plain.size());
    EXPECT_EQ(plain_json_run(near_misses.data(), near_misses.size()), near_misses.size());

    // A writer's scan of text known to be UTF-8 lets the bytes from 0x80 up through and stops at the rest.
    std::string const with_high_bytes = near_misses + "\x80\xc3\xa9\xff";
    for (std::size_t at = 0; at < 40; ++at) {
        for (char stop : {'"', '\\', '\x00', '\x01', '\x1f'}) {
            std::string text(48, '\xa9');
            for (std::size_t i = 0; i < at; ++i)
                text[i] = with_high_bytes[i % with_high_bytes.size()];
            text[at] = stop;
            text[at + 1] = '"';
            EXPECT_EQ(plain_json_run<HighBytes::Plain>(text.data(), text.size()), at)
                << "stop " << int(stop) << " at " << at;
        }
    }
    EXPECT_EQ(plain_json_run<HighBytes::Plain>(with_high_bytes.data(), with_high_bytes.size()), with_high_bytes.size());
}

namespace {

// A reply as the Gateway writes it, its data given as text.
std::string reply_line(std::string_view data, std::string_view ok = R"("ok":true,)")
{
    return std::string(R"({"type":"result","commandId":"cmd_1","payload":{)") + std::string(ok) + R"("data":)" +
           std::string(data) + "}}";
}

bool any_reply(ReplyHead const&) { return true; }

// A frame read with its data wanted ready, and the frame read as a whole value.
struct ReadBoth {
    ParsedFrame ready;
    Json whole;
};

ReadBoth read_both(std::string const& line, ReadyDataWanted const& wanted = any_reply)
{
    return ReadBoth{.ready = parse_gateway_frame(line, wanted).value(), .whole = parse_gateway_frame(line).value()};
}

} // namespace

// The data read straight into its text is the text the value read as a whole serialises to, byte for byte: keys
// in order (a repeated key's last value), strings and numbers as the serialiser writes them, no white space.
TEST(FrameParser, AWantedReplysDataIsReadIntoTheTextItsValueWouldBe)
{
    char const* const datas[] = {
        R"({"sessionId":"s-1","title":"t","messageCount":3,"cursor":"c","updatedAt":1765000000000})",
        R"([{"b":1,"a":2},{"b":{"d":[],"c":{}},"a":[{"z":0,"y":1}]},{},[],""])",
        R"({"a":1,"b":2,"a":3})", R"({"b":1,"a":2,"b":3,"a":4})", R"({"k":1,"k":{"x":2,"k":3}})",
        R"({"\u0062":1,"a\"b":2,"\u00e9":3,"z":4,"é2":5,"":6,"\n":7})",
        R"(["\u00e9\u20ac\ud83d\ude00", "\" \\ \/ \b \f \n \r \t", "\u0000\u001f\u007f", "é€😀", "plain"])",
        "[\"\x7f\", \"a\\u0041\"]",
        R"([0, -0, -0.0, 0.0, 1e3, 1E+2, 2e-1, 0.1, 123.456e-7, 18446744073709551615, -9223372036854775808,
            1.7976931348623157e308, 4.9e-324, -12, 7])",
        R"([true, false, null, {"t": true, "n": null}])",
        " \t\r\n{ \"b\" : [ 1 , 2 ] , \"a\" : { } } ",
        R"("just a text")", "42", "null",
    };
    // Objects whose largest member moves into its place: before, between and after the others, once dropped for
    // a later value of its key, and inside another member.
    std::string big = "[";
    for (int i = 0; i < 2000; ++i)
        big += std::string(i ? "," : "") + R"({"t":"message )" + std::to_string(i) + R"(","id":)" + std::to_string(i) + "}";
    big += "]";
    std::string const large_objects[] = {
        R"({"sessionId":"s","messages":)" + big + R"(,"cursor":"c","nextCursor":null})",
        R"({"z":1,"y":)" + big + R"(,"a":[1,2,3,4,5,6,7,8,9,10,11,12]})",
        R"({"b":)" + big + R"(,"a":1,"b":2})",
        R"({"c":1,"b":2,"a":)" + big + R"(,"a":0,"d":)" + big + "}",
        R"({"outer":{"z":)" + big + R"(,"a":"x"},"a":[]})",
    };
    std::vector<std::string> all(std::begin(datas), std::end(datas));
    all.insert(all.end(), std::begin(large_objects), std::end(large_objects));
    for (auto const& data : all) {
        SCOPED_TRACE(data.substr(0, 120));
        auto const read = read_both(reply_line(data));
        ASSERT_TRUE(read.ready.ready_data);
        EXPECT_EQ(read.ready.ready_data->text(), read.whole["payload"]["data"].dump());
        Json rest = read.ready.frame;
        EXPECT_TRUE(rest["payload"]["data"].is_null());
        rest["payload"]["data"] = read.whole["payload"]["data"];
        EXPECT_EQ(rest, read.whole);
    }
}

// Data the fast reader does not take, and every line the general parser refuses, read as they always were: the
// same value or the same error.
TEST(FrameParser, DataTheFastReaderDoesNotTakeIsReadAsBefore)
{
    std::string const deep = std::string(300, '[') + std::string(300, ']');
    std::string const taken_whole[] = {reply_line(deep), reply_line("18446744073709551616"), reply_line("[1e400]"),
                                       reply_line("-9223372036854775809")};
    for (auto const& line : taken_whole) {
        SCOPED_TRACE(line.substr(0, 120));
        auto const ready = parse_gateway_frame(line, any_reply);
        auto const whole = parse_gateway_frame(line);
        EXPECT_EQ(ready.has_value(), whole.has_value());
        if (ready) {
            EXPECT_FALSE(ready->ready_data);
            EXPECT_EQ(ready->frame, *whole);
        } else {
            EXPECT_EQ(ready.error(), whole.error());
        }
    }
    char const* const refused[] = {"{", "[1,]", "01", "\"\\x\"", "\"\\ud800\"", "\"\xc3\"", "\"a\x01\"", "{\"a\" 1}",
                                   "{\"a\":1,}", "[1 2]", "tru", "1.", "\"abc"};
    for (char const* data : refused) {
        SCOPED_TRACE(data);
        auto const line = reply_line(data);
        auto const ready = parse_gateway_frame(line, any_reply);
        ASSERT_FALSE(ready);
        EXPECT_EQ(ready.error(), parse_gateway_frame(line).error());
    }
}

// Only a reply that says ok, and is wanted for the head it has once read whole, keeps its data as text; any other
// frame's data is the value, as if read whole.
TEST(FrameParser, OnlyAWantedReplyThatSaysOkKeepsItsDataAsText)
{
    auto const only_cmd_1 = [](ReplyHead const& head) { return head.type == "result" && head.command_id == "cmd_1"; };
    struct Row {
        char const* name;
        std::string line;
        bool ready;
    };
    std::string const data = R"({"b":[1,{"d":2,"c":3}],"a":"x"})";
    Row const rows[] = {
        {"ok before the data", reply_line(data), true},
        {"ok after the data",
         R"({"type":"result","commandId":"cmd_1","payload":{"data":)" + data + R"(,"ok":true}})", true},
        {"no ok", reply_line(data, ""), false},
        {"ok false", reply_line(data, R"("ok":false,)"), false},
        {"ok false after the data",
         R"({"type":"result","commandId":"cmd_1","payload":{"data":)" + data + R"(,"ok":false}})", false},
        {"not wanted", R"({"type":"result","commandId":"cmd_2","payload":{"ok":true,"data":)" + data + "}}", false},
        {"an event", R"({"type":"event","commandId":"cmd_1","payload":{"ok":true,"data":)" + data + "}}", false},
        {"the type given again after the data",
         R"({"type":"result","commandId":"cmd_1","payload":{"ok":true,"data":)" + data + R"(},"type":"event"})", false},
        {"the identifier given again after the data",
         R"({"type":"result","commandId":"cmd_1","payload":{"ok":true,"data":)" + data + R"(},"commandId":"cmd_2"})",
         false},
        {"the routing members after the payload",
         R"({"payload":{"ok":true,"data":)" + data + R"(},"type":"result","commandId":"cmd_1"})", false},
        {"the data outside the payload", R"({"type":"result","commandId":"cmd_1","data":)" + data + "}", false},
        {"a second payload",
         R"({"type":"result","commandId":"cmd_1","payload":{"ok":true,"data":)" + data +
             R"(},"payload":{"ok":true,"data":[2,1]}})",
         true},
        {"a second payload without data",
         R"({"type":"result","commandId":"cmd_1","payload":{"ok":true,"data":)" + data + R"(},"payload":{"ok":true}})",
         false},
        {"a second payload that is no object",
         R"({"type":"result","commandId":"cmd_1","payload":{"ok":true,"data":)" + data + R"(},"payload":[1]})", false},
        {"the data given again once ok is false",
         R"({"type":"result","commandId":"cmd_1","payload":{"ok":true,"data":)" + data +
             R"(,"ok":false,"data":[2,1]}})",
         false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const read = read_both(row.line, only_cmd_1);
        EXPECT_EQ(read.ready.ready_data.has_value(), row.ready);
        Json settled = read.ready.frame;
        if (read.ready.ready_data)
            settled["payload"]["data"] = Json::parse(read.ready.ready_data->text());
        EXPECT_EQ(settled, read.whole);
    }
}
