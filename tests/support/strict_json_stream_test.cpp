// The streaming form of the outside reader against parse_outside: the same texts accepted with the same values
// (built here from the events), the same refused with the same reason and message, and a handler that stops is
// left alone.
#include "support/json_stream_value_builder.h"
#include "support/strict_json_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> texts()
{
    return {
        R"({"a":[1,-2,0,-0,1.5,-1e3,1E+2,2e-2,18446744073709551615,18446744073709551616,-9223372036854775808,
            -9223372036854775809,true,false,null,"",{}],"b":{"c":[[]]}})",
        " \t\r\n[ 1 , 2 ]\n ",
        R"("\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00")",
        "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xEF\xBB\xBF\"",
        "\xEF\xBB\xBF{\"bom\":1}",
        R"({"k":1,"k":2})",
        "1e-400",
        "-1e-400",
        "0.1e1",
        std::string(512, '[') + std::string(512, ']'),
        // Refused, each with the library's own message.
        "",
        " ",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1:2}",
        "[1 2]",
        "01",
        "-",
        "1.",
        "1e",
        ".5",
        "+1",
        "1e999",
        "-1e999",
        "tru",
        "nul",
        "[1]x",
        "[1]]",
        "{\"a\":1}}",
        "\"abc",
        "\"a\x01\"",
        "\"\\x\"",
        "\"\\u12G4\"",
        "\"\\ud800\"",
        "\"\\ud800\\u0041\"",
        "\"\\udc00\"",
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xe2\x82\"",
        "\xEF\xBB",
        "\xEF\xBB\xBF\xEF\xBB\xBF" "1",
        std::string("[1]\0", 4),
        std::string(513, '[') + std::string(513, ']'),
        std::string(513, '[') + "1,]",
    };
}

TEST(StrictJsonStream, ReadsAndRefusesAsParseOutsideDoes)
{
    for (auto const& text : texts()) {
        SCOPED_TRACE(text.substr(0, 120));
        test_support::JsonStreamValueBuilder built;
        auto const streamed = strict_json::parse_outside_stream(text, built);
        auto const whole = strict_json::parse_outside(text);
        ASSERT_EQ(streamed.has_value(), whole.has_value()) << (whole ? "" : whole.error().message);
        if (whole) {
            EXPECT_EQ(*streamed, strict_json::StreamEnd::Complete);
            EXPECT_EQ(built.value, *whole);
            EXPECT_EQ(built.value.dump(), whole->dump());
            continue;
        }
        EXPECT_EQ(streamed.error().reason, whole.error().reason);
        EXPECT_EQ(streamed.error().message, whole.error().message);
    }
}

// Stops at the first string.
class StopsAtAString final : public strict_json::StreamHandler {
public:
    bool string(std::string_view) override { return false; }
    bool start_array() override
    {
        ++arrays;
        return true;
    }

    int arrays = 0;
};

TEST(StrictJsonStream, AHandlerThatStopsEndsTheReading)
{
    StopsAtAString handler;
    auto const read = strict_json::parse_outside_stream(R"([1,"stop",[2]])", handler);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, strict_json::StreamEnd::Stopped);
    EXPECT_EQ(handler.arrays, 1) << "nothing after the refused event is read";
}

} // namespace
