/*
 * Checks how permission decisions and permission modes become command frames and which words are
 * refused. Both builders return either a frame or an error text, so the tests assert the outcome
 * before they read one or the other.
 */
#include "gateway/client/permission_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace gateway_client;

TEST(PermissionRespondFrame, GoldenFrame)
{
    // The one word "always" splits into two parameters, decision "allow" and scope "always". The
    // trace identifier is trimmed to "tr" and written twice, in the payload and in the outer
    // envelope.
    auto const built = build_permission_respond_frame("req-1", "always", " tr ", "c3");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->dump(),
              R"json({"commandId":"c3","id":"frame_c3","payload":{"id":"c3","name":"permission.respond","params":)json"
              R"json({"decision":"allow","requestId":"req-1","scope":"always"},"protocolVersion":"1","traceId":"tr"},)json"
              R"json("protocolVersion":"1","traceId":"tr","type":"command"})json");
}

TEST(PermissionRespondFrame, MapsDecisionsExactly)
{
    struct Row {
        std::string decision;
        char const* params;
        char const* error;
    };
    // Matching is exact in case and blanks. The error quotes the word untrimmed, so " allow"
    // leaves two blanks after the colon. A null error marks a row that must succeed.
    Row const rows[] = {
        { "deny", R"({"decision":"deny","requestId":"","scope":"once"})", nullptr },
        { "allow", R"({"decision":"allow","requestId":"","scope":"once"})", nullptr },
        { "always", R"({"decision":"allow","requestId":"","scope":"always"})", nullptr },
        { "allow_session", R"({"decision":"allow","requestId":"","scope":"session"})", nullptr },
        { " allow", nullptr, "Invalid permission decision:  allow" },
        { "Allow", nullptr, "Invalid permission decision: Allow" },
        { "", nullptr, "Invalid permission decision: " },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.decision);
        // The request identifier is written as given, even when empty.
        auto const built = build_permission_respond_frame("", row.decision, std::nullopt, "c");
        // A refused row has null params, so it has to leave the iteration before params is
        // compared.
        if (row.error) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), row.error);
            continue;
        }
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->at("payload").at("params").dump(), row.params);
        // Without a trace identifier the key is missing altogether, not null.
        EXPECT_FALSE(built->contains("traceId"));
    }
}

TEST(PermissionModeFrames, Set)
{
    for (char const* mode : { "default", "full_access" }) {
        SCOPED_TRACE(mode);
        auto const built = build_permission_mode_set_frame(mode, "c");
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->at("payload").at("name"), "permission.mode.set");
        EXPECT_EQ(built->at("payload").at("params"), Json({ { "mode", mode } }));
    }
    // Modes are not trimmed or case-folded either, but their refusal is one fixed sentence that
    // does not quote the input.
    for (char const* mode : { "Default", " default", "full-access", "" }) {
        SCOPED_TRACE(mode);
        auto const built = build_permission_mode_set_frame(mode, "c");
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), "permission mode must be default or full_access");
    }
}

} // namespace
