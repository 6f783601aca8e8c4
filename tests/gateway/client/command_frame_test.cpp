/*
 * Pins the envelope that wraps a command name, params, an optional trace id and a command id. The
 * command id is repeated in three places, the trace id in two or in none, and keys come out sorted
 * however they went in. Each test builds its own frames and inspects them as text or by member.
 */
#include "gateway/client/command_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using gateway_client::build_gateway_command_frame;

TEST(GatewayCommandFrame, WritesTheEnvelopeCompactlyInKeyOrder)
{
    Json const frame = build_gateway_command_frame("config.get", Json::object(), std::nullopt, "cmd_x_5_1");
    EXPECT_EQ(frame.dump(),
              R"json({"commandId":"cmd_x_5_1","id":"frame_cmd_x_5_1","payload":{"id":"cmd_x_5_1","name":"config.get",)json"
              R"json("params":{},"protocolVersion":"1"},"protocolVersion":"1","type":"command"})json");
}

TEST(GatewayCommandFrame, TrimsTheTraceIdentifierIntoBothPlacesOrLeavesItOut)
{
    struct Row {
        char const* name;
        std::optional<std::string> trace_id;
        // Unset means the member must be missing from both levels, not present as null or as empty
        // text.
        std::optional<std::string> expected;
    };
    Row const rows[] = {
        { "absent", std::nullopt, std::nullopt },
        { "empty", "", std::nullopt },
        { "blank", " \t\n ", std::nullopt },
        { "unicode blanks only", "\u3000\u00A0\u2028", std::nullopt },
        { "padded", "  trace-1  ", "trace-1" },
        { "unicode padding", "\u2003trace-2\u0085", "trace-2" },
        { "inner spaces kept", " a b ", "a b" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        Json const frame = build_gateway_command_frame("session.send", Json::object(), row.trace_id, "c");
        Json const& payload = frame.at("payload");
        if (!row.expected) {
            EXPECT_FALSE(frame.contains("traceId"));
            EXPECT_FALSE(payload.contains("traceId"));
            continue;
        }
        EXPECT_EQ(frame.at("traceId"), *row.expected);
        EXPECT_EQ(payload.at("traceId"), *row.expected);
    }
}

// Unlike the trace id, the command id is not trimmed: its padding survives even behind the frame_
// prefix.
TEST(GatewayCommandFrame, CopiesTheCommandIdentifierUnchanged)
{
    Json const frame = build_gateway_command_frame("config.get", Json::object(), std::nullopt, " cmd 1 ");
    EXPECT_EQ(frame.at("commandId"), " cmd 1 ");
    EXPECT_EQ(frame.at("id"), "frame_ cmd 1 ");
    EXPECT_EQ(frame.at("payload").at("id"), " cmd 1 ");
}

TEST(GatewayCommandFrame, KeepsParametersAsGivenAndSortedAtEveryDepth)
{
    // Keys start out of order at both object levels and inside the array, and the blank x and null
    // y check that params are not trimmed or pruned.
    Json params = Json::parse(R"({"z":{"b":1,"a":[{"y":null,"x":"  "}]},"a":false})");
    Json frame = build_gateway_command_frame("x.y", std::move(params), std::nullopt, "c");
    // Callers may add parameters after the build (the abort command does); they still come out in key order.
    frame["payload"]["params"]["m"] = 1;
    EXPECT_EQ(frame.at("payload").at("params").dump(), R"({"a":false,"m":1,"z":{"a":[{"x":"  ","y":null}],"b":1}})");
}

} // namespace
