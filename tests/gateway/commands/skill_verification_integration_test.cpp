// The skill reference check against the real Gateway runtime with the fake Gateway under Node.js: what the
// request carries, the private copy the Gateway reads (and that it is gone afterwards), the verdicts, the identity
// bound around the wait and a cancel that ends the wait.
#include "template_package_broker/skills/skill_verification.h"

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/supervisor.h"
#include "runtime/runtime.h"
#include "shell/headless_shell.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/skills/skill_reference.h"
#include "template_package_broker/gateway_link/template_control.h"
#include "template_package_broker/gateway_link/template_gateway.h"

#include "gateway/runtime/gateway_test_support.h"

#include <gtest/gtest.h>

#include <future>

namespace skill_verification_integration_test {

namespace broker = template_package_broker;
using namespace gateway_test;

// Goes to public_error together with the safe diagnostic to build the expected text of one verdict
// row, so that row follows the library's own wording instead of a copied string.
constexpr std::string_view CODE = "agent-core.template_dependencies.skill_resources_invalid";

// Identity revisions only grow within the process.
std::uint64_t next_identity_revision()
{
    // The counter outlives each fixture, so a later test signs in with a higher revision than an
    // earlier one. The first call returns 1'000'001.
    static std::uint64_t revision = 1'000'000;
    return ++revision;
}

// Begins and confirms the change with one snapshot, so both steps carry the same revision. The
// company is fixed, so two sign-ins differ in user and revision only. A failed ASSERT here leaves
// just this helper; the caller goes on.
void sign_in(std::string const& user)
{
    mcp_editable_config::CloudIdentitySnapshot const snapshot { .cloud_identity_revision = next_identity_revision(),
        .cloud_auth_phase = "authenticated", .cloud_external_user_id = user, .cloud_company_id = "co" };
    ASSERT_TRUE(mcp_editable_config::begin_cloud_identity_transition(snapshot));
    ASSERT_TRUE(mcp_editable_config::confirm_cloud_identity_transition(snapshot));
}

// SetUp prepares the environment, a signed-in user and a skill folder but starts no Gateway: a
// test first picks its replies and passes them to start(). verify() then runs the check in this
// process, while the fake Gateway notes what it received in record.jsonl, which validate_frames()
// and roots() read back.
class SkillVerificationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("HOME", m_home.path().string());
        m_env.set("KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string());
        m_env.set("FAKE_GATEWAY_RECORD", (m_home / "record.jsonl").string());
        m_env.set("KELVO_NODE_BINARY", node_path());
        for (auto name : { "NODE_BINARY", "KELVO_DISABLE_GATEWAY_RUNTIME", "FAKE_GATEWAY_SCRIPT", "KELVO_RUNTIME_DIR",
                 "KELVO_NODE_RUNTIME_DIR", "KELVO_APP_HOME", "KELVO_LOG_DIR" })
            m_env.unset(name);
        sign_in("user-a");
        // This folder lies outside the broker's own folder, so verify() without a path takes the
        // route that makes a copy.
        m_skill = m_home / "templates" / "alpha" / "dependencies" / "dep_skill_a";
        write_file(m_skill / "SKILL.md", "# A\nSee [b](refs/b.md).\n");
        write_file(m_skill / "refs" / "b.md", "bee\n");
    }

    void TearDown() override
    {
        // Without start() there is no supervisor to stop and no link to undo.
        if (!m_shell)
            return;
        // The supervisor stops first because m_app holds plain pointers to the shell and the
        // state, which must still be alive. Only then does the runtime shut down and the
        // process-wide link lose its state.
        EXPECT_TRUE(gateway_runtime::stop_gateway_runtime_supervisor(m_app));
        m_shell->runtime().shutdown();
        broker::link_template_gateway({}, broker::TEMPLATE_CONTROL_REPLY_LIMIT);
        // A request still waiting here would leak into the next test, so a test that abandons one
        // has to let it finish first.
        EXPECT_EQ(broker::gateway_link::maintenance_waiters::waiting_count(), 0U);
    }

    // Starts the Gateway with the control actions for skill validation (none: the fake's default) and waits for it.
    void start(Json validate_actions = nullptr)
    {
        Json script = Json::object();
        // With no actions the script stays an empty object, which is not the same as an empty
        // action list for the command.
        if (!validate_actions.is_null())
            script["controls"] = { { "template.skill.references.validate", std::move(validate_actions) } };
        write_file(m_home / "script.json", script.dump());
        // The script and its variable must be in place before the supervisor is spawned below.
        m_env.set("FAKE_GATEWAY_SCRIPT", (m_home / "script.json").string());
        m_shell = std::make_unique<shell::HeadlessShell>(runtime::Runtime::create(), [this](Json const& line) { m_events.add(line); });
        m_state = std::make_shared<gateway_runtime::GatewayRuntimeState>(gateway_runtime::GatewayRuntimeTimings {});
        gateway_runtime::GatewayControlHandlers handlers;
        broker::install_template_control_handlers(handlers);
        broker::install_skill_control_handlers(handlers);
        // Both sets of handlers share one table, which the state receives before the supervisor
        // starts.
        m_state->set_control_handlers(std::move(handlers));
        broker::link_template_gateway(m_state, std::chrono::seconds(20));
        m_app = gateway_runtime::GatewayApp { .shell = m_shell.get(), .state = m_state.get() };
        gateway_runtime::spawn_gateway_runtime_supervisor(m_app);
        ASSERT_TRUE(m_events.wait_for("gateway:ready"));
    }

    // Folds the result into one string, "ok" or the error, so a single comparison covers both. The
    // content and the file list are fixed arguments and are not read from the folder: SKILL.md on
    // disk has a second line that the content lacks.
    std::string verify(std::optional<std::string> const& digest = std::nullopt, fs::path const& skill = {})
    {
        auto const verified = broker::verify_native_skill_with_digest(*m_shell, skill.empty() ? m_skill : skill,
            "My Skill", "# A\n", { "SKILL.md", "refs/b.md" }, digest);
        return verified ? "ok" : verified.error();
    }

    std::vector<Json> validate_frames() const
    {
        std::vector<Json> frames;
        // Each record wraps the raw frame as a string, hence the second parse. Other frames arrive
        // on the same input, so the name filters them; the order of arrival is kept.
        for (auto const& line : records_of_kind(m_home / "record.jsonl", "stdin")) {
            auto frame = Json::parse(line["line"].get<std::string>());
            if (frame.value("name", "") == "template.skill.references.validate")
                frames.push_back(std::move(frame));
        }
        return frames;
    }
    // What the fake saw of the resource folder during a request. A first entry also tells a test
    // that the request has reached the Gateway.
    std::vector<Json> roots() const { return records_of_kind(m_home / "record.jsonl", "resourceRoot"); }
    fs::path inspection() const { return *broker::broker_app_home_dir() / "template-package-broker" / "skill-inspection"; }
    // A folder that was never made counts as empty too, so this shows that nothing is left over,
    // not that a copy was made.
    bool inspection_is_empty() const { return !fs::exists(inspection()) || fs::is_empty(inspection()); }

    TempDir m_home;
    ScopedEnv m_env;
    EventLog m_events;
    fs::path m_skill;
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> m_state;
    // Declared after m_events, so it is destroyed before the log that its event callback writes
    // to.
    std::unique_ptr<shell::HeadlessShell> m_shell;
    gateway_runtime::GatewayApp m_app;
};

TEST_F(SkillVerificationTest, TheGatewayReadsAPrivateCopyThatIsGoneAfterwards)
{
    start();
    EXPECT_EQ(verify(), "ok");
    EXPECT_EQ(verify("sha256:" + std::string(64, 'a')), "ok");

    auto const frames = validate_frames();
    ASSERT_EQ(frames.size(), 2U);
    auto const& params = frames[0]["params"];
    auto const root = fs::path(params["resourceRoot"].get<std::string>());
    EXPECT_EQ(root.parent_path(), inspection());
    EXPECT_TRUE(broker::is_opaque_ref("skill", root.filename().string())) << root;
    // Comparing the whole object also catches an extra member, and shows that a missing digest is
    // sent as an explicit null.
    EXPECT_EQ(params, (Json { { "displayName", "My Skill" }, { "content", "# A\n" }, { "files", { "SKILL.md", "refs/b.md" } },
                          { "resourceRoot", root.string() }, { "existingPackageDigest", nullptr } }));
    EXPECT_EQ(frames[1]["params"]["existingPackageDigest"], "sha256:" + std::string(64, 'a'));
    EXPECT_NE(frames[1]["params"]["resourceRoot"], root.string()); // a fresh copy each time

    auto const seen = roots();
    ASSERT_EQ(seen.size(), 2U);
    // The mode and the files come from the fake's record, since the copy itself no longer exists
    // at this point.
    EXPECT_EQ(seen[0]["mode"], "700");
    EXPECT_EQ(seen[0]["files"], (Json { "SKILL.md", "refs/b.md" }));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(inspection_is_empty());
}

TEST_F(SkillVerificationTest, AFolderInsideTheBrokerFolderIsReadInPlace)
{
    auto const staged = *broker::broker_app_home_dir() / "template-package-broker" / "staged" / "dep_skill_a";
    write_file(staged / "SKILL.md", "# A\n");
    start();
    EXPECT_EQ(verify(std::nullopt, staged), "ok");
    // A path that only names the folder through ".." is copied.
    EXPECT_EQ(verify(std::nullopt, staged.parent_path() / ".." / "staged" / "dep_skill_a"), "ok");
    auto const frames = validate_frames();
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0]["params"]["resourceRoot"], staged.string());
    EXPECT_EQ(fs::path(frames[1]["params"]["resourceRoot"].get<std::string>()).parent_path(), inspection());
    // Cleaning up removes copies only; a folder read in place has to survive the check.
    EXPECT_TRUE(fs::exists(staged / "SKILL.md"));
    EXPECT_TRUE(inspection_is_empty());
}

TEST_F(SkillVerificationTest, TheVerdictOfEveryReply)
{
    // Differs from the safe one below in two ways: the resource name is a path, and there is no
    // display name. Its row expects the general code instead of a detailed message.
    Json const diagnostic { { "kind", "skill_reference" }, { "reason", "missing_resource" }, { "sourcePath", "SKILL.md" },
        { "resourceName", "refs/c.md" } };
    Json const safe_diagnostic { { "kind", "skill_reference" }, { "reason", "missing_resource" }, { "sourcePath", "SKILL.md" },
        { "resourceName", "c.md" }, { "displayName", "My Skill" } };
    struct Row {
        char const* name;
        Json actions;
        std::string expected;
    };
    // Only a boolean true passes: the string "true" ends in the same general code as a plain
    // refusal. A failure reply keeps the code it carries.
    std::vector<Row> const rows {
        { "valid", { { { "reply", { { "valid", true } } } } }, "ok" },
        { "refused with a diagnostic", { { { "reply", { { "valid", false }, { "diagnostic", safe_diagnostic } } } } },
            *broker::skills::skill_reference::public_error(CODE, safe_diagnostic) },
        { "refused with an unsafe diagnostic", { { { "reply", { { "valid", false }, { "diagnostic", diagnostic } } } } },
            "template.skill.resources_invalid" },
        { "refused without a diagnostic", { { { "reply", { { "valid", false } } } } }, "template.skill.resources_invalid" },
        { "valid as a string", { { { "reply", { { "valid", "true" } } } } }, "template.skill.resources_invalid" },
        { "failure reply", { { { "replyError", { { "code", "template.package.install_conflict" } } } } },
            "template.package.install_conflict" },
    };
    // The fake takes one entry per request, so row three gets the third reply. A second verify()
    // in the loop would shift every later row.
    Json each = Json::array();
    for (auto const& row : rows)
        each.push_back(row.actions);
    start(Json { { "each", each } });
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verify(), row.expected);
        EXPECT_TRUE(inspection_is_empty());
    }
}

TEST_F(SkillVerificationTest, AnotherIdentityDuringTheWaitOverridesTheReply)
{
    auto const go = m_home / "go";
    start(Json::array({ { { "waitForFile", go.string() } }, { { "reply", { { "valid", true } } } } }));
    // If an ASSERT below returns early, the future's destructor still waits for this thread, so it
    // cannot outlive the fixture.
    auto pending = std::async(std::launch::async, [this] { return verify(); });
    // The order matters: the request is under way for user-a, then the user changes, and only then
    // does the file release the reply. Releasing it earlier could let "ok" through.
    ASSERT_TRUE(wait_until([&] { return !roots().empty(); }));
    sign_in("user-b");
    write_file(go, "");
    EXPECT_EQ(pending.get(), "template.package.identity_changed");
    EXPECT_TRUE(inspection_is_empty());
}

TEST_F(SkillVerificationTest, ACancelEndsTheWaitAndTheCopyGoes)
{
    auto const go = m_home / "go";
    start(Json::array({ { { "waitForFile", go.string() } }, { { "reply", { { "valid", true } } } } }));
    broker::foundation::execution_cancel::Cancellation const token;
    // verify() takes no token; the scope around it is what ties the check to this cancellation.
    auto pending = std::async(std::launch::async, [&] {
        return broker::foundation::execution_cancel::scope(token, [&]() -> std::expected<void, std::string> {
            auto const outcome = verify();
            if (outcome == "ok")
                return {};
            return std::unexpected(outcome);
        });
    });
    ASSERT_TRUE(wait_until([&] { return !roots().empty(); }));
    token.cancel();
    // The reply is still held back, as the file does not exist yet, so a return here comes from
    // the cancel.
    auto const outcome = pending.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "template.package.cancelled");
    EXPECT_TRUE(inspection_is_empty());
    write_file(go, ""); // the request left behind gets its reply and ends
    // The request ends some time after its caller, and TearDown expects no waiter to be left.
    EXPECT_TRUE(wait_until([] { return broker::gateway_link::maintenance_waiters::waiting_count() == 0; }));
}

TEST_F(SkillVerificationTest, NothingIsAskedWhenTheCopyFailsOrNobodyIsSignedIn)
{
    start();
    fs::create_symlink("/etc/hostname", m_skill / "refs" / "link");
    EXPECT_EQ(verify(), "template.package.symlink_forbidden");
    EXPECT_TRUE(inspection_is_empty());
    // With the link gone, the second refusal can only come from the identity.
    fs::remove(m_skill / "refs" / "link");

    mcp_editable_config::CloudIdentitySnapshot const signed_out { .cloud_identity_revision = next_identity_revision(),
        .cloud_auth_phase = "signed_out", .cloud_external_user_id = "", .cloud_company_id = "" };
    ASSERT_TRUE(mcp_editable_config::begin_cloud_identity_transition(signed_out));
    ASSERT_TRUE(mcp_editable_config::confirm_cloud_identity_transition(signed_out));
    EXPECT_EQ(verify(), "Current identity is not ready for template maintenance.");
    // One look at the end covers both refusals, and the running Gateway would have recorded a
    // request had there been one.
    EXPECT_TRUE(validate_frames().empty());
}

} // namespace skill_verification_integration_test
