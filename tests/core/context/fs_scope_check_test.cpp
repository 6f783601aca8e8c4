/*
 * Checks which paths each file command may touch. A call first gets a permit for its command, then
 * the path is tested against the permission set, the path variables and the run-time scope, which
 * grows as entries are allowed. Fixed variables for an invented home folder keep these cases
 * independent of the machine. The matching of a single scope entry and the lookup of the real
 * system's variables are tested on their own at the end.
 */
#include "core/context/acl_check.h"
#include "core/context/fs_runtime_scope.h"
#include "core/context/fs_scope_check.h"
#include "core/context/path_variables.h"
#include "core/context/permission_set.h"
#include "support/environment_override.h"
#include "support/str_cat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <string>

namespace {

using namespace app_context;

constexpr std::string_view HOME = "/home/ada";
constexpr std::string_view APP_DATA = "/home/ada/.local/share/com.kelvo.desktop";

class FsScopeCheckTest : public ::testing::Test {
protected:
    PermissionSet const m_permissions = generated_permission_set();
    PathVariables const m_variables {
        .home = std::string(HOME),
        .app_config = "/home/ada/.config/com.kelvo.desktop",
        .app_data = std::string(APP_DATA),
        .app_local_data = std::string(APP_DATA),
        .app_cache = "/home/ada/.cache/com.kelvo.desktop",
        .app_log = "/home/ada/.local/share/com.kelvo.desktop/logs",
    };
    // Starts empty for each test, so what one test allows does not reach the next.
    FsRuntimeScope m_runtime_scope;

    // Goes through both stages of a call. The command itself has to be permitted for the main
    // window, so a refusal that comes back is about the path.
    [[nodiscard]] std::expected<void, std::string> check(std::string_view command, std::string_view path) const
    {
        auto const permit = check_call(m_permissions, str_cat("plugin:fs|", command), "main", PageOrigin {});
        EXPECT_TRUE(permit) << command;
        return check_fs_path(m_permissions, *permit, m_variables, m_runtime_scope, path);
    }

    void expect_permitted(std::string_view command, std::string_view path) const
    {
        auto const result = check(command, path);
        EXPECT_TRUE(result) << command << " " << path << ": " << (result ? "" : result.error());
    }

    // Compares the whole message, which has to repeat the path as the caller wrote it: a path with
    // ".." is reported with the "..", not in its resolved form.
    void expect_forbidden(std::string_view command, std::string_view path) const
    {
        auto const result = check(command, path);
        ASSERT_FALSE(result) << command << " " << path;
        EXPECT_EQ(result.error(), str_cat("forbidden path: ", path));
    }
};

TEST_F(FsScopeCheckTest, ReadsReachTheHomeFoldersThemselvesWritesOnlyTheirContents)
{
    for (std::string_view command : { "read_file", "read_text_file", "read_dir", "exists", "lstat", "stat" }) {
        SCOPED_TRACE(command);
        expect_permitted(command, "/home/ada/.kelvo");
        expect_permitted(command, "/home/ada/.kelvo-templates/pack/manifest.json");
    }
    // These commands change files. They may work on anything inside the home folders but not on
    // the folder entry itself, so "remove" cannot take away .kelvo as a whole.
    for (std::string_view command :
        { "mkdir", "write_text_file", "write_file", "open", "write", "copy_file", "remove", "rename" }) {
        SCOPED_TRACE(command);
        expect_forbidden(command, "/home/ada/.kelvo");
        expect_forbidden(command, "/home/ada/.kelvo-enterprise-test");
        expect_permitted(command, "/home/ada/.kelvo/sub");
        expect_permitted(command, "/home/ada/.kelvo-templates/pack/manifest.json");
    }
}

TEST_F(FsScopeCheckTest, LineReadingReachesOnlyTheApplicationFolders)
{
    // The same folder is open to read_text_file, as the previous test shows, so permission to read
    // does not carry over from one command to another.
    expect_forbidden("read_text_file_lines", "/home/ada/.kelvo-templates/notes.txt");
    expect_permitted("read_text_file_lines", str_cat(APP_DATA, "/notes.txt"));
    expect_permitted("read_text_file_lines_next", "/home/ada/.config/com.kelvo.desktop/settings.json");
    expect_permitted("read_file", "/home/ada/.cache/com.kelvo.desktop");
    expect_permitted("write_file", str_cat(APP_DATA, "/logs/today.log"));
}

TEST_F(FsScopeCheckTest, DeniedEntriesBeatEveryAllowance)
{
    // The path lies inside the application's data folder, which is otherwise permitted, so only a
    // denying entry can explain the refusal.
    std::string const profile = str_cat(APP_DATA, "/EBWebView/Default/Cookies");
    for (std::string_view command : { "read_file", "read_dir", "write_file", "remove", "stat" }) {
        SCOPED_TRACE(command);
        expect_forbidden(command, profile);
    }
    // Allowing the folder at run time must not lift the denial either: denied entries are decided
    // regardless of what the scope has gained.
    m_runtime_scope.allow(str_cat(APP_DATA, "/EBWebView"), ScopeReach::WithContents);
    expect_forbidden("read_file", profile);
}

// Wildcards also cover names that begin with a dot. Paths are resolved before they are matched, so
// /home/ada/.kelvo/../.ssh counts as /home/ada/.ssh and is refused, while
// /home/ada/./.kelvo//x/../y counts as /home/ada/.kelvo/y and is permitted.
TEST_F(FsScopeCheckTest, HiddenNamesAreCoveredAndTraversalIsNot)
{
    expect_permitted("read_file", "/home/ada/.kelvo/.cache/.state");
    expect_permitted("remove", "/home/ada/.kelvo/a/.b/c");
    expect_forbidden("read_file", "/home/ada/.kelvo/../.ssh/id_ed25519");
    // Matching goes by whole path components, so a folder whose name merely starts with ".kelvo"
    // is not covered.
    expect_forbidden("read_file", "/home/ada/.kelvo-other/file");
    expect_forbidden("read_file", "/home/ada/.ssh/id_ed25519");
    // A relative path is refused rather than resolved against the home or working folder, and so
    // is an empty one.
    expect_forbidden("read_file", ".kelvo/file");
    expect_forbidden("read_file", "");
    // A normalised spelling of a permitted path is permitted.
    expect_permitted("read_file", "/home/ada/./.kelvo//x/../y");
}

TEST_F(FsScopeCheckTest, TheRunTimeScopeGrowsWithPickedFilesAndFolders)
{
    expect_forbidden("read_file", "/srv/data/report.csv");
    // Allows exactly this file; its neighbour in the same folder stays refused.
    m_runtime_scope.allow("/srv/data/report.csv", ScopeReach::EntryOnly);
    expect_permitted("read_file", "/srv/data/report.csv");
    expect_forbidden("read_file", "/srv/data/other.csv");

    // The trailing slash makes no difference: the folder itself becomes readable along with
    // everything below it, but not /srv/projects-old, which only shares its beginning.
    m_runtime_scope.allow("/srv/projects/", ScopeReach::WithContents);
    expect_permitted("read_dir", "/srv/projects");
    expect_permitted("write_file", "/srv/projects/a/b.txt");
    expect_forbidden("write_file", "/srv/projects-old/b.txt");

    // For a folder this reach covers the entry alone, so a file inside it is still refused.
    m_runtime_scope.allow("/srv/picked-folder", ScopeReach::EntryOnly);
    expect_forbidden("read_file", "/srv/picked-folder/inside.txt");
}

TEST_F(FsScopeCheckTest, EntriesWithAnUnavailableVariableMatchNothing)
{
    // Without a home value, entries that start from it are skipped rather than expanded to some
    // other path. Entries based on the data folder keep working, so one missing variable does not
    // disable the rest.
    PathVariables const without_home { .home = std::nullopt, .app_data = std::string(APP_DATA) };
    auto const permit = check_call(m_permissions, "plugin:fs|read_file", "main", PageOrigin {});
    ASSERT_TRUE(permit);
    EXPECT_FALSE(check_fs_path(m_permissions, *permit, without_home, m_runtime_scope, "/home/ada/.kelvo/x"));
    EXPECT_TRUE(check_fs_path(m_permissions, *permit, without_home, m_runtime_scope, str_cat(APP_DATA, "/x")));
}

TEST(ScopeEntry, GlobComponentsAndLiteralVariableValues)
{
    PathVariables const variables { .home = "/home/we[ir]d*" };
    auto components = [](std::vector<std::string> parts) { return parts; };
    // Read as a pattern, we[ir]d* would want an i or r where this component has a bracket. The
    // match therefore shows that a variable's value is taken literally, while the * written in the
    // entry still works as a wildcard.
    EXPECT_TRUE(scope_entry_matches("$HOME/*.json", variables, components({ "home", "we[ir]d*", ".a.json" })));
    EXPECT_FALSE(scope_entry_matches("$HOME/*.json", variables, components({ "home", "weird", "a.json" })));
    // Between other components ** stands for any number of them: none here, two in the next line.
    EXPECT_TRUE(scope_entry_matches("$HOME/**/x", variables, components({ "home", "we[ir]d*", "x" })));
    EXPECT_TRUE(scope_entry_matches("$HOME/**/x", variables, components({ "home", "we[ir]d*", "a", "b", "x" })));
    // At the end ** needs at least one component, so this entry covers the contents of the folder
    // but not the folder itself.
    EXPECT_FALSE(scope_entry_matches("$HOME/**", variables, components({ "home", "we[ir]d*" })));
    // A variable that is not known makes the entry match nothing.
    EXPECT_FALSE(scope_entry_matches("$NOPE/**", variables, components({ "home", "x" })));
    EXPECT_TRUE(scope_entry_matches("/etc/?osts", variables, components({ "etc", "hosts" })));
}

TEST(SystemPathVariables, FollowAnAbsoluteHomeAndAbsoluteXdgFoldersElseTheUserDatabase)
{
    struct passwd* account = ::getpwuid(::getuid());
    ASSERT_TRUE(account && account->pw_dir);
    // Copied because getpwuid returns storage that a later call may overwrite, and the code under
    // test may look up the account as well.
    std::string const database_home = account->pw_dir;
    struct Row {
        char const* name;
        // An empty optional stands for a variable that is not set, as in the row "no HOME".
        std::optional<std::string> home;
        std::optional<std::string> cache; // XDG_CACHE_HOME
        std::string expected_home;
        std::string expected_cache;
    };
    // A relative value is treated like an unset one: HOME then falls back to the user database,
    // and the cache folder to .cache below the home folder.
    std::vector<Row> const rows = {
        {"an absolute HOME", "/tmp/h", std::nullopt, "/tmp/h", "/tmp/h/.cache"},
        {"an absolute cache folder wins", "/tmp/h", "/var/c", "/tmp/h", "/var/c"},
        {"a relative cache folder does not", "/tmp/h", "rel/c", "/tmp/h", "/tmp/h/.cache"},
        {"a relative HOME", "rel/h", std::nullopt, database_home, database_home + "/.cache"},
        {"no HOME", std::nullopt, std::nullopt, database_home, database_home + "/.cache"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::EnvironmentOverride home("HOME", row.home);
        test_support::EnvironmentOverride cache("XDG_CACHE_HOME", row.cache);
        // Left unset in every row so that the data folder follows from the home folder, whatever
        // the environment of the test run contains.
        test_support::EnvironmentOverride data("XDG_DATA_HOME", std::nullopt);
        PathVariables const variables = system_path_variables();
        EXPECT_EQ(variables.home, row.expected_home);
        // The application's own folder name is added to either kind of cache folder: /var/c
        // becomes /var/c/com.kelvo.desktop.
        EXPECT_EQ(variables.app_cache, row.expected_cache + "/com.kelvo.desktop");
        // Both values are dereferenced below, so the test ends here if one is missing.
        ASSERT_TRUE(variables.app_data && variables.app_log);
        EXPECT_EQ(*variables.app_data, variables.home.value_or("") + "/.local/share/com.kelvo.desktop");
        EXPECT_EQ(variables.app_local_data, variables.app_data);
        EXPECT_EQ(*variables.app_log, *variables.app_data + "/logs");
    }
}

} // namespace
