/*
 * Checks how the application's data folder is named and where it is placed. The first test passes
 * edition and environment straight to the naming function as a table. The others change HOME and
 * USERPROFILE through ScopedEnv and compare the resulting home and log paths, which also contain
 * the folder name of the current build settings.
 */
#include "logging/app_home.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

namespace {

using log_test::ScopedEnv;

TEST(AppDataDirName, EditionAndEnvironmentPickTheFolderName)
{
    struct Row {
        char const* edition;
        char const* environment;
        char const* expected;
    };
    // Both inputs are trimmed and compared without regard to case. An empty environment counts as
    // production, while staging and test add "-test". The edition must match as a whole, so
    // "enterprise_plus" gets the plain name.
    Row const rows[] = {
        {"enterprise", "prod", ".kelvo-enterprise"},
        {"Business", "PROD", ".kelvo-enterprise"},
        {"  BIZ\t", " Production ", ".kelvo-enterprise"},
        {"enterprise", "", ".kelvo-enterprise"},
        {"enterprise", "staging", ".kelvo-enterprise-test"},
        {"enterprise", "test", ".kelvo-enterprise-test"},
        {"enterprise_plus", "prod", ".kelvo"},
        {"", "prod", ".kelvo"},
        {"community", "production", ".kelvo"},
        {"standard", "test", ".kelvo-test"},
        {"\u3000business\u3000", "\u00A0prod", ".kelvo-enterprise"}, // Unicode blanks are trimmed too
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.edition) + " / " + row.environment);
        EXPECT_EQ(logging::app_data_dir_name_for(row.edition, row.environment), row.expected);
    }
    EXPECT_EQ(logging::app_data_dir_name(), ".kelvo-enterprise") << "the shipped build settings";
}

TEST(AppHomeDir, HomeWinsThenUserProfile)
{
    struct Row {
        char const* name;
        std::optional<std::string> home;
        std::optional<std::string> profile;
        std::optional<std::string> expected_base;
    };
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this HOME is set but unusable and the
    // profile must take over.
    std::string const not_utf8 = "/tmp/\xFF\xFE";
    Row const rows[] = {
        {"home only", "/home/ana", std::nullopt, "/home/ana"},
        {"home beats profile", "/home/ana", "/profiles/ana", "/home/ana"},
        {"profile when home unset", std::nullopt, "/profiles/ana", "/profiles/ana"},
        {"profile when home is not UTF-8", not_utf8, "/profiles/ana", "/profiles/ana"},
        {"empty home counts as unset", "", "/profiles/ana", "/profiles/ana"},
        {"empty home and nothing else", "", std::nullopt, std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"base taken unchanged", " relative/base ", std::nullopt, " relative/base "},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own ScopedEnv and sets or unsets both variables, so neither the
        // developer's own HOME nor the previous row can decide the result.
        ScopedEnv env;
        row.home ? env.set("HOME", *row.home) : env.unset("HOME");
        row.profile ? env.set("USERPROFILE", *row.profile) : env.unset("USERPROFILE");
        auto home = logging::app_home_dir();
        auto logs = logging::logs_dir();
        // Without a base there is no log folder either; the rest of the row would read values that
        // are absent.
        if (!row.expected_base) {
            EXPECT_FALSE(home.has_value());
            EXPECT_FALSE(logs.has_value());
            continue;
        }
        ASSERT_TRUE(home.has_value());
        EXPECT_EQ(home->string(), *row.expected_base + "/.kelvo-enterprise");
        ASSERT_TRUE(logs.has_value());
        EXPECT_EQ(logs->string(), *row.expected_base + "/.kelvo-enterprise/logs");
    }
}

// Two different HOME values within one process show that the path is worked out anew and not
// cached from the first call.
TEST(AppHomeDir, FollowsTheEnvironmentAtEveryCall)
{
    ScopedEnv env;
    env.set("HOME", "/first");
    EXPECT_EQ(logging::app_home_dir()->string(), "/first/.kelvo-enterprise");
    env.set("HOME", "/second");
    EXPECT_EQ(logging::app_home_dir()->string(), "/second/.kelvo-enterprise");
    EXPECT_FALSE(std::filesystem::exists("/second/.kelvo-enterprise")) << "nothing is created";
}

} // namespace
