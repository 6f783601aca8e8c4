/*
 * Checks a builder with three required texts, first with padded valid input and then with blank
 * input that must be refused. The texts are checked in the order domain, method, reason.
 */
#include "gateway/client/legacy_bridge_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using gateway_client::build_legacy_bridge_disabled_frame;

TEST(LegacyBridgeDisabledFrame, TrimsEachPartAndRefusesTheFirstBlankOne)
{
    auto const built = build_legacy_bridge_disabled_frame(" files ", " readDir ", " retired ", "c");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->at("payload").at("name"), "legacy.bridge.disabled");
    EXPECT_EQ(built->at("payload").at("params").dump(),
              R"({"domain":"files","legacyMethod":"readDir","reason":"retired"})");

    struct Row {
        char const* domain;
        char const* method;
        char const* reason;
        char const* error;
    };
    // The first row has three blank parts and the second has two, so each error shows which check
    // comes first. The third row reaches the reason only because "d" and "m" pass.
    Row const rows[] = {
        { " ", "", "", "legacy.bridge.disabled domain must be a non-empty string" },
        { "d", "\t", "", "legacy.bridge.disabled legacyMethod must be a non-empty string" },
        { "d", "m", "\u3000", "legacy.bridge.disabled reason must be a non-empty string" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.error);
        auto const refused = build_legacy_bridge_disabled_frame(row.domain, row.method, row.reason, "c");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), row.error);
    }
}

} // namespace
