// The source and publish reference registries: conflicts, expiry at the exact time, and the files the publish
// registry owns.
#include "gateway/file_selection_broker/package_errors.h"
#include "gateway/file_selection_broker/publish_ref_registry.h"
#include "gateway/file_selection_broker/source_ref_registry.h"

#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace file_selection_broker;
namespace fs = std::filesystem;

TEST(SourceFileRefRegistry, ConflictsUntilExpiryAndIsReplacedAtIt)
{
    SourceFileRefRegistry registry;
    ASSERT_TRUE(registry.register_ref("sfr_a", 100, 10).has_value());
    EXPECT_EQ(registry.register_ref("sfr_a", 500, 99).error(), SOURCE_REF_CONFLICT);
    EXPECT_TRUE(registry.register_ref("sfr_b", 500, 99).has_value());
    EXPECT_TRUE(registry.register_ref("sfr_a", 700, 100).has_value()); // expiry <= now: gone
    EXPECT_EQ(registry.register_ref("sfr_a", 900, 600).error(), SOURCE_REF_CONFLICT);
    EXPECT_EQ(registry.size_for_test(), 1u); // sfr_b expired at 500 and was dropped by the last call

    registry.unregister("sfr_a");
    registry.unregister("sfr_unknown");
    EXPECT_TRUE(registry.register_ref("sfr_a", 900, 600).has_value());
}

class PublishRefRegistry : public test_support::ScratchFolderTest {
protected:
    fs::path file(std::string const& name) const
    {
        fs::path const path = m_folder / name;
        std::ofstream(path) << "package";
        return path;
    }

    PackagePublishRefRegistry m_registry;
};

TEST_F(PublishRefRegistry, ATakeHandsTheFileOverOnce)
{
    fs::path const path = file("a.kelvo-connector");
    ASSERT_TRUE(m_registry.register_ref("sfr_a", path, 100, 10).has_value());
    auto const taken = m_registry.take("sfr_a", 99);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(*taken, path);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(m_registry.take("sfr_a", 99).error(), PUBLISH_REF_UNAVAILABLE);
    EXPECT_EQ(m_registry.take("sfr_never", 0).error(), PUBLISH_REF_UNAVAILABLE);
}

TEST_F(PublishRefRegistry, ATakeAtExpiryDeletesTheFile)
{
    fs::path const path = file("a.kelvo-connector");
    ASSERT_TRUE(m_registry.register_ref("sfr_a", path, 100, 10).has_value());
    EXPECT_EQ(m_registry.take("sfr_a", 100).error(), PUBLISH_REF_EXPIRED);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(m_registry.take("sfr_a", 100).error(), PUBLISH_REF_UNAVAILABLE);
}

TEST_F(PublishRefRegistry, ARegistrationDeletesTheFilesOfOtherExpiredEntries)
{
    fs::path const old_path = file("old");
    fs::path const live_path = file("live");
    ASSERT_TRUE(m_registry.register_ref("sfr_old", old_path, 100, 10).has_value());
    ASSERT_TRUE(m_registry.register_ref("sfr_live", live_path, 300, 10).has_value());
    ASSERT_TRUE(m_registry.register_ref("sfr_new", file("new"), 900, 100).has_value());
    EXPECT_FALSE(fs::exists(old_path));
    EXPECT_TRUE(fs::exists(live_path));
    EXPECT_EQ(m_registry.take("sfr_old", 100).error(), PUBLISH_REF_UNAVAILABLE);

    // A conflicting registration keeps both the registered file and the one it was handed.
    fs::path const rival = file("rival");
    EXPECT_EQ(m_registry.register_ref("sfr_live", rival, 900, 200).error(), SOURCE_REF_CONFLICT);
    EXPECT_TRUE(fs::exists(rival));
    EXPECT_EQ(m_registry.take("sfr_live", 200).value(), live_path);
}

TEST_F(PublishRefRegistry, APoisonedLockRefusesBothOperationsAndTouchesNoFile)
{
    fs::path const path = file("a");
    ASSERT_TRUE(m_registry.register_ref("sfr_a", path, 100, 10).has_value());
    m_registry.poison_for_test();
    fs::path const other = file("b");
    EXPECT_EQ(m_registry.register_ref("sfr_b", other, 900, 500).error(), PUBLISH_REF_REGISTRY_UNAVAILABLE);
    EXPECT_EQ(m_registry.take("sfr_a", 500).error(), PUBLISH_REF_REGISTRY_UNAVAILABLE);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(other));
}

} // namespace
