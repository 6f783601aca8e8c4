/*
 * Runs verify_and_stage_v2 and preflight_downloaded_v2_package on zip archives written to a
 * temporary folder, and checks both the returned value and what is left on disk. The fixture
 * points XDG_CACHE_HOME into that folder, so a staged package lands under a known root and is
 * entered in the managed_packages map of the test's own state under its reference. The tests read
 * or alter that map through with_locked and then list the folders, because map and disk have to
 * agree after a success, a failed verification and a sweep. A poisoned registry is the case where
 * the two part.
 */
#include "template_package_broker/package/managed_staging.h"

#include "core/context/path_variables.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "support/environment_override.h"
#include "support/recording_app.h"
#include "support/package_corpus.h"
#include "support/temp_dir.h"
#include "template_package_broker/foundation/broker_foundation.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

namespace broker = template_package_broker;
namespace fs = std::filesystem;

// A missing folder gives an empty list instead of an exception, so a test can ask about a staging
// root that may not have been created.
std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (auto const& entry : fs::directory_iterator(folder))
            if (!entry.path().filename().string().ends_with(".owner")) // the owner records beside the entries
                names.push_back(entry.path().filename().string());
    // directory_iterator has no defined order, and callers compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

class ManagedStagingTest : public ::testing::Test {
protected:
    fs::path write_package(std::string const& name, std::map<std::string, std::string> files)
    {
        auto const path = m_dir.path() / name;
        test_support::write_bytes(path, test_support::build_zip(test_support::package_entries(files)));
        return path;
    }
    // Builds the expected root from the path variables without asking managed_staging_root(), so
    // comparing the two means something. It has to run while m_cache is in force.
    [[nodiscard]] static fs::path staging_root()
    {
        return fs::path(*app_context::system_path_variables().app_cache) / "template-package-broker" / "staged";
    }

    // Declared before m_cache, whose initializer reads this path; the reverse order of destruction
    // also ends the override before the folder object goes.
    test_support::TempDir m_dir { "kelvo-managed-staging" };
    test_support::EnvironmentOverride m_cache { "XDG_CACHE_HOME", (m_dir.path() / "cache").string() };
    RecordingApp m_app;
    // GoogleTest makes a new fixture object for each test, so neither entries nor a poisoned
    // registry carry over to the next one.
    broker::TemplatePackageBrokerState m_state;
};

TEST_F(ManagedStagingTest, StagesAVerifiedPackageUnderItsReferenceForThirtyMinutes)
{
    auto const archive = write_package("p0.zip", test_support::demo_files());
    auto const before = broker::now_ms();
    auto const staged = broker::verify_and_stage_v2(m_app, m_state, archive);
    ASSERT_TRUE(staged) << staged.error();
    auto const after = broker::now_ms();

    auto const json = broker::to_json(*staged);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    // The expected keys are not in alphabetical order, so this pins the order in which to_json
    // writes them as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string> { "managedPackageRef", "formatVersion", "packageDigest",
                        "dependencyManifestDigest", "fileCount", "extractedBytes" }));
    EXPECT_TRUE(std::regex_match(staged->managed_package_ref, std::regex("mpr_[0-9a-f]{32}")));
    EXPECT_EQ(json["formatVersion"], 2);
    // The count is 2 although the staged folder below holds three files: manifest.json is not
    // counted.
    EXPECT_EQ(json["fileCount"], 2);

    ASSERT_TRUE(broker::managed_staging_root());
    EXPECT_EQ(*broker::managed_staging_root(), staging_root());
    EXPECT_EQ(names_in(staging_root()), std::vector<std::string> { staged->managed_package_ref })
        << "the partial folder is gone";
    EXPECT_EQ(names_in(staging_root() / staged->managed_package_ref),
        (std::vector<std::string> { "TEMPLATE.md", "manifest.json", "template-dependencies.json" }));

    // Copies the entry out under the lock, so the checks below run without holding it. The result
    // has two layers: the outer one tells whether the registry could be used, the inner one
    // whether the reference was found.
    auto const entry = m_state.managed_packages.with_locked([&](auto& packages) {
        auto const found = packages.find(staged->managed_package_ref);
        return found == packages.end() ? std::optional<broker::ManagedPackage>() : found->second;
    });
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->staged_dir, staging_root() / staged->managed_package_ref);
    EXPECT_EQ(broker::to_json((*entry)->package), json);
    // The expiry is set somewhere between the two clock readings. With before = 1000 and after =
    // 1040 it must lie from 1000 to 1040 plus the lifetime, ends included.
    EXPECT_GE((*entry)->expires_at_ms, before + broker::MANAGED_PACKAGE_LIFETIME_MS);
    EXPECT_LE((*entry)->expires_at_ms, after + broker::MANAGED_PACKAGE_LIFETIME_MS);
}

TEST_F(ManagedStagingTest, AFailedVerificationLeavesNoFolderAndNoEntry)
{
    auto entries = test_support::package_entries(test_support::demo_files());
    // Changed after package_entries has made the entries but before the zip is built, so the zip
    // is built around the altered bytes and the refusal has to come from checking the content.
    entries.back().bytes += "tampered";
    auto const archive = m_dir.path() / "tampered.zip";
    test_support::write_bytes(archive, test_support::build_zip(entries));

    auto const staged = broker::verify_and_stage_v2(m_app, m_state, archive);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().starts_with("template.package.")) << staged.error();
    EXPECT_EQ(names_in(staging_root()), std::vector<std::string> {});
    EXPECT_EQ(m_state.managed_packages.with_locked([](auto& packages) { return packages.size(); }), 0u);
}

TEST_F(ManagedStagingTest, TheNextStagingSweepsExpiredPackagesAndOnlyTheirStagedFolders)
{
    auto const first = *broker::verify_and_stage_v2(m_app, m_state, write_package("a.zip", test_support::demo_files()));
    auto const outside = m_dir.path() / "outside";
    fs::create_directories(outside);
    (void)m_state.managed_packages.with_locked([&](auto& packages) {
        // Three entries for the sweep to tell apart: one just past its time inside the root, one
        // long expired whose folder lies outside the root, and one that cannot expire and has no
        // folder on disk.
        packages.at(first.managed_package_ref).expires_at_ms = broker::now_ms() - 1;
        packages["mpr_outside"] = broker::ManagedPackage { outside, {}, 0 };
        packages["mpr_live"] = broker::ManagedPackage { staging_root() / "mpr_live", {}, UINT64_MAX };
        return true;
    });

    auto const second = broker::verify_and_stage_v2(m_app, m_state, write_package("b.zip", test_support::demo_files()));
    ASSERT_TRUE(second) << second.error();
    auto const left = m_state.managed_packages.with_locked([](auto& packages) {
        std::vector<std::string> references;
        for (auto const& [reference, entry] : packages)
            references.push_back(reference);
        return references;
    });
    // Both expired entries leave the map, mpr_outside included, though its folder must stay.
    // Sorting matches the order of the map's keys: a hex digit comes before the l of mpr_live, so
    // the new reference is first.
    std::vector<std::string> expected { "mpr_live", second->managed_package_ref };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*left, expected);
    EXPECT_FALSE(fs::exists(staging_root() / first.managed_package_ref));
    EXPECT_TRUE(fs::exists(outside)) << "a folder outside the staging root is never deleted";
}

TEST_F(ManagedStagingTest, AnUnusableRegistryAnswersStageFailedAndKeepsTheFolder)
{
    m_state.managed_packages.poison_for_test();
    auto const staged = broker::verify_and_stage_v2(m_app, m_state, write_package("p0.zip", test_support::demo_files()));
    EXPECT_EQ(staged, std::unexpected(std::string("template.package.stage_failed")));
    // The one folder left already bears its mpr_ name, so it was in place when the registry
    // failed.
    auto const left = names_in(staging_root());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("mpr_"));
}

TEST_F(ManagedStagingTest, PreflightComparesTheAnnouncedDigestsAndLeavesNothingBehind)
{
    // The connector acceptance at its end serves the signed-in identity's template root, even with no connectors.
    test_support::TempDir const home { "kelvo-managed-staging-home" };
    test_support::EnvironmentOverride const home_variable { "HOME", home.path().string() };
    auto const archive = write_package("download.zip", test_support::demo_files());
    // Staging the same archive first yields the true digests to announce, and creates the cache
    // folder that the listings below expect.
    auto const staged = *broker::verify_and_stage_v2(m_app, m_state, archive);
    auto const package = staged.package_digest;
    auto const dependencies = staged.dependency_manifest_digest;
    auto const broken = m_dir.path() / "broken.zip";
    test_support::write_bytes(broken, test_support::ZipBytes { 'n', 'o', 't' });

    struct Case {
        fs::path archive;
        std::string package_digest, dependency_digest, outcome;
    };
    // Must come before the transition below: the identity is set through free functions, not
    // through an object of this test.
    auto const signed_out = broker::preflight_downloaded_v2_package(m_app, archive, package, dependencies, false);
    EXPECT_EQ(signed_out ? "ok" : signed_out.error(), mcp_editable_config::NOT_READY_FOR_MCP) << "no identity yet";
    mcp_editable_config::CloudIdentitySnapshot const signed_in { 1, "authenticated", "u1", "c1" };
    ASSERT_TRUE(mcp_editable_config::begin_cloud_identity_transition(signed_in)
        && mcp_editable_config::confirm_cloud_identity_transition(signed_in));
    // The zero digests are well formed but wrong, and the trailing space shows that digests are
    // compared exactly, without trimming. A bare file name is refused as a path, and the broken
    // archive fails as a zip although its announced digests are those of another package.
    for (auto const& [path, package_digest, dependency_digest, outcome] : std::vector<Case> {
             { archive, package, dependencies, "ok" },
             { archive, "sha256:" + std::string(64, '0'), dependencies, "template.package.digest_mismatch" },
             { archive, package, "sha256:" + std::string(64, '0'), "template.package.digest_mismatch" },
             { archive, package + " ", dependencies, "template.package.digest_mismatch" },
             { "download.zip", package, dependencies, "template.package.path_invalid" },
             { "/", package, dependencies, "template.package.path_invalid" },
             { broken, package, dependencies, "template.package.invalid_zip" },
         }) {
        auto const result
            = broker::preflight_downloaded_v2_package(m_app, path, package_digest, dependency_digest, false);
        EXPECT_EQ(result ? "ok" : result.error(), outcome) << path << " " << package_digest;
        EXPECT_EQ(names_in(m_dir.path()),
            (std::vector<std::string> { "broken.zip", "cache", "download.zip" }))
            << "no preflight folder stays";
    }
}

} // namespace
