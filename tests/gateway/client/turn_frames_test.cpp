/*
 * Checks the frames that abort, steer or force-complete a turn. Rows hold a lambda that builds a
 * frame, and one loop compares its name and params. Blank or absent identifiers and modes are left
 * out without an error, whereas the message is copied as given.
 */
#include "gateway/client/turn_frames.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace gateway_client;
using std::nullopt;

TEST(TurnFrames, Parameters)
{
    struct Row {
        char const* name;
        std::function<Json()> build;
        char const* frame_name;
        char const* params;
    };
    // The reason is fixed by the builder, not the caller: "user_abort" for an abort and
    // "user_force_answer" for a forced completion. It therefore remains when the other parameters
    // are gone.
    Row const rows[] = {
        { "abort", [] { return build_turn_abort_frame(" s ", " t ", "c"); }, "turn.abort",
          R"({"reason":"user_abort","sessionId":"s","turnId":"t"})" },
        { "abort without session keeps its reason", [] { return build_turn_abort_frame(nullopt, " ", "c"); },
          "turn.abort", R"({"reason":"user_abort"})" },
        { "steer keeps the message as given", [] { return build_turn_steer_frame("  look left ", " s ", "c"); },
          "turn.steer", R"({"message":"  look left ","sessionId":"s"})" },
        { "steer with an empty message", [] { return build_turn_steer_frame("", nullopt, "c"); }, "turn.steer",
          R"({"message":""})" },
        { "force complete", [] { return build_turn_force_complete_frame(" code ", " s ", "c"); },
          "turn.force_complete", R"({"mode":"code","reason":"user_force_answer","sessionId":"s"})" },
        { "force complete without session keeps its reason",
          [] { return build_turn_force_complete_frame(nullopt, nullopt, "c"); }, "turn.force_complete",
          R"({"reason":"user_force_answer"})" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        Json const frame = row.build();
        EXPECT_EQ(frame.at("payload").at("name"), row.frame_name);
        EXPECT_EQ(frame.at("payload").at("params").dump(), row.params);
        // These builders take no trace id, so the key must be missing altogether, not present and
        // empty.
        EXPECT_FALSE(frame.contains("traceId"));
    }
}

} // namespace
