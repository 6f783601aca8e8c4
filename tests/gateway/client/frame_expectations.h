// Table rows and checks shared by the frame builder tests: a row builds one frame (or one refusal) and states the
// frame name and params, or the refusal text, that the builder must answer.
#pragma once

#include "support/json.h"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace frame_expectations {

inline constexpr std::string_view COMMAND_ID = "cmd_test_42";

using Build = std::function<std::expected<Json, std::string>()>;

struct FrameCase {
    std::string label {};
    Build build {};
    std::string frame_name {};
    std::string params {}; // JSON text of the expected params
};

struct RefusalCase {
    std::string label {};
    Build build {};
    std::string error {};
};

// Wraps an infallible builder's frame for the table rows.
inline std::expected<Json, std::string> ok(Json frame) { return frame; }

// Checks the envelope of a frame without a trace identifier, built for COMMAND_ID.
inline void expect_traceless_envelope(Json const& frame, std::string_view frame_name)
{
    ASSERT_TRUE(frame.is_object()) << frame.dump();
    EXPECT_EQ(frame.value("type", ""), "command");
    EXPECT_EQ(frame.value("commandId", ""), COMMAND_ID);
    EXPECT_EQ(frame.value("id", ""), std::string("frame_").append(COMMAND_ID));
    EXPECT_EQ(frame.value("protocolVersion", ""), "1");
    EXPECT_FALSE(frame.contains("traceId")) << frame.dump();
    ASSERT_TRUE(frame.contains("payload")) << frame.dump();
    Json const& payload = frame.at("payload");
    EXPECT_EQ(payload.value("name", ""), frame_name);
    EXPECT_EQ(payload.value("id", ""), COMMAND_ID);
    EXPECT_FALSE(payload.contains("traceId")) << frame.dump();
}

inline void expect_frames(std::initializer_list<FrameCase> cases)
{
    for (FrameCase const& row : cases) {
        SCOPED_TRACE(row.label);
        auto const frame = row.build();
        ASSERT_TRUE(frame.has_value()) << frame.error();
        expect_traceless_envelope(*frame, row.frame_name);
        EXPECT_EQ(frame->at("payload").at("params"), Json::parse(row.params)) << frame->dump();
    }
}

inline void expect_refusals(std::initializer_list<RefusalCase> cases)
{
    for (RefusalCase const& row : cases) {
        SCOPED_TRACE(row.label);
        auto const frame = row.build();
        ASSERT_FALSE(frame.has_value()) << frame->dump();
        EXPECT_EQ(frame.error(), row.error);
    }
}

} // namespace frame_expectations
