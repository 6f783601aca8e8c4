// The fast frame reader and writer must agree with the general JSON parser and serialiser on every line: the same
// value (and number kind) or bytes for valid input, and the general one's verdict for anything else.
#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/frame_writer.h"
#include "gateway/runtime/json_text_scan.h"

#include <gtest/gtest.h>

#include <string>

using namespace gateway_runtime;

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

// The word-at-a-time scan finds the first byte to stop at wherever it sits in a word, and nothing that only lies
// next to a stop byte in value stops it.
TEST(PlainJsonRun, StopsAtTheFirstQuoteBackslashControlOrHighByteAtAnyOffset)
{
    std::string const near_misses = " !#[]~\x7f/0aZ";
    for (std::size_t at = 0; at < 24; ++at) {
        for (char stop : {'"', '\\', '\x00', '\x01', '\x1f', '\x80', '\xc3', '\xff'}) {
            std::string text(30, 'a');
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
}
