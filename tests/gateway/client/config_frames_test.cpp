/*
 * Tests the builders for the config.get and config.set frames, comparing parts of the JSON or its
 * whole dumped text. config.set comes in two forms, one key with its value or a whole
 * configuration, and only the one-key form is shown refusing input.
 */
#include "gateway/client/config_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace gateway_client;

TEST(ConfigFrames, GetHasEmptyParameters)
{
    Json const frame = build_config_get_frame("c");
    EXPECT_EQ(frame.at("payload").at("name"), "config.get");
    EXPECT_EQ(frame.at("payload").at("params").dump(), "{}");
}

TEST(ConfigFrames, SetOneKey)
{
    struct Row {
        char const* name;
        std::optional<std::string> key;
        Json value;
        std::optional<std::string> trace_id;
        char const* expected;
    };
    // Key and trace identifier are trimmed, but the value is not: " /w " keeps its blanks. The
    // trace identifier appears twice, in the payload and in the outer frame.
    Row const rows[] = {
        { "null value is written",
          " model ", Json(nullptr), std::nullopt,
          R"({"commandId":"c","id":"frame_c","payload":{"id":"c","name":"config.set","params":{"key":"model",)"
          R"("value":null},"protocolVersion":"1"},"protocolVersion":"1","type":"command"})" },
        { "trace identifier carried",
          "workDir", Json::parse(R"({"path":" /w "})"), " tr ",
          R"({"commandId":"c","id":"frame_c","payload":{"id":"c","name":"config.set","params":{"key":"workDir",)"
          R"("value":{"path":" /w "}},"protocolVersion":"1","traceId":"tr"},"protocolVersion":"1","traceId":"tr",)"
          R"("type":"command"})" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const built = build_config_set_frame(row.key, row.value, row.trace_id, "c");
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->dump(), row.expected);
    }
    // A missing key and a blank one get the same refusal, so trimming must come before the
    // emptiness test.
    for (std::optional<std::string> const& key : { std::optional<std::string>(), std::optional<std::string>("   ") }) {
        auto const built = build_config_set_frame(key, Json(1), "tr", "c");
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), "config.set key must be a non-empty string");
    }
}

TEST(ConfigFrames, SetSnapshotWritesTheWholeConfiguration)
{
    Json const frame = build_config_set_snapshot_frame(Json::parse(R"({"b":{"y":1,"x":null},"a":""})"), "t", "c");
    // Null and empty members survive at both levels; the keys come out sorted, so b before a in
    // the input becomes a before b.
    EXPECT_EQ(frame.at("payload").at("params").dump(), R"({"config":{"a":"","b":{"x":null,"y":1}}})");
    EXPECT_EQ(frame.at("traceId"), "t");
}

} // namespace
