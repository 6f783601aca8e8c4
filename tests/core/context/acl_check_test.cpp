/*
 * Checks which window may call which command, using the generated permission table and the glob
 * matcher behind its window patterns. Each check passes a command, a window label and a page
 * origin to check_call, which gives back either a permit with the matching grants or a refusal
 * text naming the command. Plugin commands need a grant whose pattern fits the label, while the
 * program's own command tested here depends on the origin alone. The expected counts and scope
 * numbers are tied to the generated table and must change along with it.
 */
#include "core/context/acl_check.h"
#include "core/context/glob_match.h"
#include "core/context/permission_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace app_context;

// Relies on the default PageOrigin being a local page.
PageOrigin const LOCAL {};
PageOrigin const REMOTE { .kind = OriginKind::Remote, .url = "https://example.com/" };

class AclCheckTest : public ::testing::Test {
protected:
    PermissionSet const m_permissions = generated_permission_set();

    // Defaults to a local page, so a test names an origin only when the origin is what it
    // examines.
    [[nodiscard]] std::expected<CallPermit, std::string> check(
        std::string_view command, std::string_view label, PageOrigin const& origin = LOCAL) const
    {
        return check_call(m_permissions, command, label, origin);
    }
};

TEST_F(AclCheckTest, TheTableHolds124KeysOf92SharedAnd32MainOnly)
{
    EXPECT_EQ(m_permissions.commands.size(), 124u);
    std::size_t shared = 0;
    for (auto const& [key, grants] : m_permissions.commands) {
        SCOPED_TRACE(key);
        ASSERT_FALSE(grants.empty());
        // A command counts as shared if at least one of its grants has the overlay pattern as its
        // only pattern. The remaining 124 - 92 = 32 commands are those of the main window alone.
        bool const overlays = std::any_of(grants.begin(), grants.end(),
            [](Grant const& grant) { return grant.window_patterns == std::vector<std::string> { "screenshot_capture*" }; });
        shared += overlays ? 1 : 0;
        for (auto const& grant : grants) {
            EXPECT_EQ(grant.window_patterns.size(), 1u);
            EXPECT_EQ(grant.origin, OriginKind::Local);
        }
    }
    EXPECT_EQ(shared, 92u);
    // Clipboard commands must be missing from the table altogether, which is why even the main
    // window is refused them below.
    EXPECT_EQ(std::count_if(m_permissions.commands.begin(), m_permissions.commands.end(),
                  [](auto const& entry) { return entry.first.starts_with("plugin:clipboard-manager|"); }),
        0);
}

TEST_F(AclCheckTest, CaptureOverlaysAreRefusedWhatOnlyTheMainWindowMayDo)
{
    for (std::string_view command : { "plugin:window|set_size", "plugin:window|show", "plugin:window|set_focus",
             "plugin:dialog|open", "plugin:fs|read_file", "plugin:shell|open", "plugin:global-shortcut|register" }) {
        SCOPED_TRACE(command);
        // After C++ escaping the label ends in \\.\DISPLAY1. Its backslashes and dots are ordinary
        // characters that the star in the pattern has to cover.
        auto const refused = check(command, "screenshot_capture_\\\\.\\DISPLAY1");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Command " + std::string(command) + " not allowed by ACL");
        EXPECT_TRUE(check(command, "main"));
    }
}

TEST_F(AclCheckTest, CaptureOverlaysMayUseTheDefaultSets)
{
    for (std::string_view command : { "plugin:window|theme", "plugin:window|scale_factor", "plugin:event|listen",
             "plugin:event|emit", "plugin:app|version" }) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(check(command, "screenshot_capture_0"));
        EXPECT_TRUE(check(command, "main"));
    }
}

TEST_F(AclCheckTest, NoWindowMayUseTheClipboardPluginOrUnknownPluginCommands)
{
    for (std::string_view command : { "plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_text",
             "plugin:window|close", "plugin:fs|read_file " }) {
        SCOPED_TRACE(command);
        auto const refused = check(command, "main");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Command " + std::string(command) + " not allowed by ACL");
    }
}

TEST_F(AclCheckTest, WindowLabelsMatchTheirPatternsExactlyAndCaseSensitively)
{
    // The two flags say which pattern should fit the label. The overlay pattern ends in a star
    // that may match nothing, so a bare screenshot_capture fits, while main has no star and main2
    // does not.
    struct Row {
        std::string_view label;
        bool overlay_capability;
        bool main_capability;
    };
    for (auto const& row : std::initializer_list<Row> {
             { "main", false, true },
             { "screenshot_capture", true, false },
             { "screenshot_capture_12345", true, false },
             { "screenshot_captureX", true, false },
             { "Screenshot_capture_1", false, false },
             { "main2", false, false },
             { "Main", false, false },
             { "", false, false },
         }) {
        SCOPED_TRACE(row.label);
        // This command is granted to both kinds of window, so either match is enough. The next one
        // is granted to the main window only.
        EXPECT_EQ(check("plugin:window|theme", row.label).has_value(), row.overlay_capability || row.main_capability);
        EXPECT_EQ(check("plugin:window|set_size", row.label).has_value(), row.main_capability);
    }
}

TEST_F(AclCheckTest, ProgramCommandsPassFromLocalPagesOnly)
{
    for (std::string_view label : { "main", "screenshot_capture_1", "some-other-window" }) {
        SCOPED_TRACE(label);
        auto const permit = check("ping", label);
        ASSERT_TRUE(permit);
        // The command passes without any entry in the table, even for an unlisted label, so its
        // permit has no grants to carry.
        EXPECT_TRUE(permit->grants.empty());
    }
    for (std::string_view command : { "ping", "plugin:window|theme", "plugin:event|listen" }) {
        SCOPED_TRACE(command);
        // The main window would pass on its label, so the refusal can come only from the remote
        // origin.
        auto const refused = check(command, "main", REMOTE);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Command " + std::string(command) + " not allowed by ACL");
    }
    // The exception to the rule above: this command passes from a remote page and with a label
    // that no pattern names.
    EXPECT_TRUE(check(CHANNEL_DATA_COMMAND, "any", REMOTE));
}

TEST_F(AclCheckTest, FileSystemPermitsCarryTheirScopeRecords)
{
    // Lists the scope of each grant in the permit's order; nullopt stands for a grant without a
    // scope record.
    auto scopes_of = [&](std::string_view command) {
        std::vector<std::optional<int>> scopes;
        auto const permit = check(command, "main");
        for (Grant const* grant : permit->grants)
            scopes.push_back(grant->scope);
        return scopes;
    };
    // Two grants apply to this command, one with scope 1 and one without a scope, and the permit
    // must carry both.
    EXPECT_EQ(scopes_of("plugin:fs|read_file"), (std::vector<std::optional<int>> { 1, std::nullopt }));
    EXPECT_EQ(scopes_of("plugin:fs|write_file"), (std::vector<std::optional<int>> { 7 }));
    EXPECT_EQ(scopes_of("plugin:fs|open"), (std::vector<std::optional<int>> { 7 }));
    EXPECT_EQ(scopes_of("plugin:fs|read_text_file_lines"), (std::vector<std::optional<int>> { std::nullopt }));
}

TEST(GlobMatch, StarAndQuestionMark)
{
    struct Row {
        std::string_view pattern;
        std::string_view text;
        bool matches;
    };
    // The rows cover the edge cases: a star may match nothing ("a*" and "a") or a leading dot, and
    // a pattern must reach the end of the text, so "*.js" fails on a name that goes on with
    // ".map".
    for (auto const& row : std::initializer_list<Row> {
             { "main", "main", true },
             { "main", "main2", false },
             { "a*", "a", true },
             { "a*c", "abbbc", true },
             { "a*c", "abbbd", false },
             { "*", ".hidden", true },
             { "?x", ".x", true },
             { "*.js", "index-Ab.js.map", false },
             { "*a*b", "xaab", true },
             { "", "", true },
         }) {
        SCOPED_TRACE(std::string(row.pattern) + " ~ " + std::string(row.text));
        EXPECT_EQ(glob_match(row.pattern, row.text), row.matches);
    }
}

} // namespace
