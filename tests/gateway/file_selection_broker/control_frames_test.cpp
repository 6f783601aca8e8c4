// The two control frames and the enterprise fields added to a source frame.
#include "gateway/file_selection_broker/control_frames.h"

#include <gtest/gtest.h>

namespace {

using namespace file_selection_broker;

TEST(ControlFrames, CarryExactlyTheFiveKeysInAscendingOrder)
{
    EXPECT_EQ(build_package_source_ref_control_frame("sfr_1", "/p/a.zip", 18446744073709551615ULL).dump(),
        R"({"expiresAt":18446744073709551615,"name":"package.source_ref","path":"/p/a.zip","ref":"sfr_1","type":"control"})");
    EXPECT_EQ(build_package_export_ref_control_frame("sfr_2", "/p/b.kelvo-connector", 7).dump(),
        R"({"expiresAt":7,"name":"package.export_ref","path":"/p/b.kelvo-connector","ref":"sfr_2","type":"control"})");
}

TEST(ControlFrames, EnterpriseFieldsWithAndWithoutAnInstalledVersion)
{
    struct Row {
        char const* name;
        std::optional<std::uint64_t> version;
        char const* lineage;
    };
    Row const rows[] = {
        { "with version", 3, R"({"installedPackageDigest":"d","installedVersionNo":3,"releaseRef":"rel","resourceId":"res"})" },
        { "without version", std::nullopt, R"({"installedPackageDigest":"d","releaseRef":"rel","resourceId":"res"})" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Json frame = build_package_source_ref_control_frame("sfr_1", "/p/a.zip", 5);
        frame["originKind"] = "stale";
        attach_enterprise_package_source(frame,
            { .resource_id = "res", .release_ref = "rel", .package_digest = "d", .installed_version_no = row.version });
        EXPECT_EQ(frame["originKind"], "kelvo_enterprise");
        EXPECT_EQ(frame["expectedPackageDigest"], "d");
        EXPECT_EQ(frame["packageLineage"], Json::parse(row.lineage));
        EXPECT_EQ(frame["ref"], "sfr_1");
        EXPECT_EQ(frame.size(), 8u);
    }
}

TEST(ControlFrames, EnterpriseFieldsLeaveANonObjectAlone)
{
    Json frame = Json::array();
    attach_enterprise_package_source(frame, { .resource_id = "r", .release_ref = "r", .package_digest = "d" });
    EXPECT_EQ(frame, Json::array());
}

} // namespace
