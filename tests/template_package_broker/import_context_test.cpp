/*
 * Checks how an import command captures the signed-in person and their template root, and how that
 * capture is later compared with the current state. The fixture signs in by passing one snapshot
 * through the begin and confirm transitions; context() then turns the process-wide identity into a
 * root, an identity and a key. The key is built from user and company alone, so it outlives a new
 * revision, while assert_current refuses one. A last test pins the progress event that the
 * commands emit.
 */
#include "template_package_broker/import_commands/command_context.h"

#include "gateway/mcp_editable_config/identity_paths.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "support/environment_override.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace commands = template_package_broker::import_commands;
namespace identity = mcp_editable_config;
using identity::TemplateMaintenanceIdentity;

constexpr auto IDENTITY_CHANGED = "template.package.identity_changed";

// Each test is its own process, so the process-wide identity starts signed out; revisions only ever grow.
class ImportContextTest : public ::testing::Test {
protected:
    // The revision rises before each use, so the first sign-in has revision 1 and no two calls
    // share one. Another phase, such as "signed_out", lets the same helper end a session. A failed
    // assertion here leaves only the helper, not the calling test.
    void sign_in(std::string const& user, std::string const& company, std::string const& phase = "authenticated")
    {
        identity::CloudIdentitySnapshot const snapshot { ++m_revision, phase, user, company };
        ASSERT_TRUE(identity::begin_cloud_identity_transition(snapshot).has_value());
        ASSERT_TRUE(identity::confirm_cloud_identity_transition(snapshot).has_value());
    }

    // The order matters: the override reads the folder's path when it is built, and is destroyed
    // before the folder it points to.
    test_support::TempDir m_home_dir { "kelvo-import-context" };
    test_support::EnvironmentOverride m_home { "HOME", m_home_dir.path().string() };
    std::uint64_t m_revision = 0;
};

// The revision 7 never shows up in the key. Quotes and backslashes are escaped, so a"b becomes
// a\"b, and different pairs cannot run together into one key.
TEST(ImportIdentityKey, IsTheCompactJsonPairOfUserAndCompany)
{
    struct Case {
        std::string user, company, key;
    };
    for (auto const& [user, company, key] : std::vector<Case> {
             { "u1", "c1", R"(["u1","c1"])" },
             { R"(a"b)", R"(c\d)", R"(["a\"b","c\\d"])" },
             { "", "", R"(["",""])" },
         }) {
        EXPECT_EQ(commands::identity_key_of({ 7, user, company }), key);
    }
    // Two brackets, one comma and two quoted names of four characters each make 11, so there is no
    // space or newline. A lone 0xff byte is not valid UTF-8 and cannot be written as JSON, which
    // comes back as an error value.
    EXPECT_EQ(commands::identity_key_of({ 7, "u1", "c1" })->size(), 11u);
    EXPECT_EQ(commands::identity_key_of({ 7, "\xff", "c1" }),
        std::unexpected(std::string("template.package.stage_failed")));
}

TEST_F(ImportContextTest, CapturesRootIdentityAndKeyOnlyWhenSignedIn)
{
    auto const before = commands::context();
    ASSERT_FALSE(before);
    // The root lookup's own error is passed on unchanged.
    EXPECT_EQ(before.error(), identity::current_user_template_root(*template_package_broker::broker_app_home_dir()).error());

    sign_in("u1", "c1");
    auto const captured = commands::context();
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->template_root, *identity::current_user_template_root(*template_package_broker::broker_app_home_dir()));
    EXPECT_EQ(captured->identity, (TemplateMaintenanceIdentity { m_revision, "u1", "c1" }));
    EXPECT_EQ(captured->identity_key, R"(["u1","c1"])");
}

TEST_F(ImportContextTest, TheGuardRefusesAnyChangeOfRootOrIdentity)
{
    sign_in("u1", "c1");
    auto const captured = *commands::context();
    EXPECT_TRUE(commands::assert_current(captured.template_root, captured.identity));
    // Appending an empty path adds only a trailing separator.
    EXPECT_TRUE(commands::assert_current(captured.template_root / "", captured.identity))
        << "a trailing separator names the same root";
    EXPECT_EQ(commands::assert_current(captured.template_root / "other", captured.identity),
        std::unexpected(std::string(IDENTITY_CHANGED)));

    sign_in("u1", "c1"); // a new revision of the same person: same key, but the guard notices
    EXPECT_EQ(commands::assert_current(captured.template_root, captured.identity),
        std::unexpected(std::string(IDENTITY_CHANGED)));
    EXPECT_EQ(commands::context()->identity_key, captured.identity_key);

    // The company changes here along with the revision, and the answer is the same as for a new
    // revision alone.
    sign_in("u1", "c2");
    EXPECT_EQ(commands::assert_current(captured.template_root, captured.identity),
        std::unexpected(std::string(IDENTITY_CHANGED)));

    // User and company stay as captured; the phase is what makes the root lookup fail.
    sign_in("u1", "c1", "signed_out");
    auto const after_sign_out = commands::assert_current(captured.template_root, captured.identity);
    ASSERT_FALSE(after_sign_out);
    EXPECT_NE(after_sign_out.error(), IDENTITY_CHANGED) << "the root is read first and gives its own text";
    EXPECT_EQ(after_sign_out.error(), identity::current_user_template_root(*template_package_broker::broker_app_home_dir()).error());
}

TEST(ImportProgress, EmitsExactlyOperationIdAndPhase)
{
    RecordingApp app;
    commands::phase(app, "import_1", "saving");
    auto const events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "template-import-progress");
    // Comparing the whole dumped payload also catches an added key, which checking single fields
    // would miss.
    EXPECT_EQ(events[0].payload.dump(), R"({"operationId":"import_1","phase":"saving"})");
}

} // namespace
