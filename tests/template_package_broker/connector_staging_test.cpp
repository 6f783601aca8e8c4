// Connector staging against an in-process Gateway: the frames it sends in order, the answer, the configuration
// folder's life, the rechecks between the long steps, and the failures before any frame.

#include "connector_gateway_fixture.h"
#include "connector_tree_fixture.h"
#include "gateway/file_selection_broker/source_ref_registry.h"
#include "runtime/runtime.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/connectors/connector_staging.h"
#include "template_package_broker/foundation/digest.h"
#include "support/package_corpus.h"
#include "template_package_broker/preview/connector_preview.h"
#include "template_package_broker/gateway_link/template_gateway.h"

#include <future>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace broker = template_package_broker;
using namespace std::chrono_literals;
using connector_tree_fixture::write_connector_template;

// Success becomes "ok" and failure its error text, so a table row compares a single string and a
// staging that succeeds unexpectedly shows up as "ok" in the failure message.
std::string local_outcome(std::expected<Json, std::string> const& result)
{
    return result ? std::string("ok") : result.error();
}

// These 22 bytes are no zip archive. Staging still accepts them, because what counts here is that
// the digest the scripted Gateway reports matches the one in the manifest.
constexpr char const* STAGING_PACKAGE = "STAGED-CONNECTOR-BYTES";

// What the test's Gateway does at each request; each may touch the template first.
struct StagingScript {
    // Copied into `acceptUnverifiedPublisher` of the preview answer; the other two consents are
    // answered as not needed.
    bool consent_needed = false;
    // Both hooks run on the test thread after the request has been taken from the queue and before
    // its answer is sent. The staging is therefore still waiting while the hook changes the
    // template, the identity or the queue, and meets the change at its next recheck.
    std::function<void()> during_verify {};
    std::function<void()> during_acceptance {};
};

// The staging runs on a worker thread while the test thread plays the Gateway, taking queued
// frames and routing answers back. `m_broker` lives as long as the test, so a second `stage()` in
// the same test finds what the first one cached.
class ConnectorStagingTest : public connector_test::ConnectorGatewayTest {
protected:
    void SetUp() override
    {
        ConnectorGatewayTest::SetUp();
        sign_in();
        start_child();
        m_dir = template_root() / "conn";
        // The metadata is where the "Alpha" that a successful staging returns as
        // `templateDescription` comes from.
        write_connector_template(m_dir, { { "dep_connector_a", STAGING_PACKAGE, R"({"schema_version":1,"description":"Alpha"})" } });
    }

    // Built anew for each call, so a test that changes `m_life` must do so before it calls
    // `stage()`. The grace of one second is added after the reference's life, before the
    // configuration folder is removed.
    broker::StagingEnvironment staging_environment()
    {
        return { .gateway = gateway(), .broker = m_broker, .timers = m_shell.runtime().timers(), .verifier = {},
            .grace = 1s, .reference_life_for_cleanup = m_life };
    }

    // Runs the staging while playing the Gateway; every frame it sent is kept in `m_frames`.
    std::expected<Json, std::string> stage(StagingScript const& script = {}, bool allow = true,
        std::optional<std::string> tree = std::nullopt)
    {
        // `frame_names()` and the frame indexes used by the tests describe the latest run only.
        m_frames.clear();
        // The lambda refers to this call's `allow` and `tree`. That holds because the worker has
        // finished before this function returns, through `get()` or, on an early exit, through the
        // destructor of a future made by `std::async`.
        auto pending = std::async(std::launch::async,
            [&] { return broker::stage_connector_dependency(staging_environment(), "conn", "dep_connector_a", allow, tree); });
        // The 1 ms wait doubles as the polling interval for the queue. The loop ends only when the
        // staging returns, so a request that gets no answer here lasts until the staging itself
        // gives up.
        while (pending.wait_for(1ms) != std::future_status::ready) {
            auto const frame = queued_frame();
            if (!frame)
                continue;
            m_frames.push_back(*frame);
            // A `package.source_ref` frame matches none of the branches: it is recorded and gets
            // no reply, since the staging does not wait for one.
            if (frame->value("type", "") == "command") {
                if (script.during_verify)
                    script.during_verify();
                // `substr(7)` cuts off "sha256:", because the Gateway reports the 64 bare digits
                // while the manifest and the staging's own requests use the prefixed form.
                route({ { "type", "result" }, { "commandId", (*frame)["commandId"] },
                    { "payload", { { "ok", true }, { "data", { { "ok", true },
                                       { "packageDigest", broker::sha256_digest(STAGING_PACKAGE).substr(7) } } } } } });
            } else if (frame->value("name", "") == "template.connector.acceptance.preview") {
                if (script.during_acceptance)
                    script.during_acceptance();
                answer_control(*frame, { { "ok", true }, { "packageDigest", broker::sha256_digest(STAGING_PACKAGE).substr(7) },
                    { "acceptancePlanId", "plan_a" },
                    { "requiredConsent", { { "acceptUnverifiedPublisher", script.consent_needed }, { "acceptExecutableCode", false },
                                             { "acceptInsecureHttp", false } } },
                    { "accepted", false }, { "displayName", "Alpha" } });
            } else if (frame->value("name", "") == "template.connector.acceptance.commit") {
                answer_control(*frame, { { "ok", true }, { "accepted", true } });
            }
        }
        // The frames queued just before the staging answered (its last reference) are kept too.
        while (auto const frame = queued_frame())
            m_frames.push_back(*frame);
        return pending.get();
    }

    // A command carries its name inside `payload`, a control frame at the top level; both are
    // brought into one list so that a test can compare the whole order.
    [[nodiscard]] std::vector<std::string> frame_names() const
    {
        std::vector<std::string> names;
        for (auto const& frame : m_frames)
            names.push_back(frame.value("type", "") == "command" ? frame["payload"].value("name", "") : frame.value("name", ""));
        return names;
    }

    // A work folder that does not exist yet sets `missing` and gives an empty list, the same
    // answer as a folder that has been emptied.
    [[nodiscard]] std::vector<std::string> work_entries() const
    {
        std::vector<std::string> names;
        std::error_code missing;
        for (fs::directory_iterator at(*broker::broker_app_home_dir() / "template-package-broker" / "connector-preview", missing), end;
             !missing && at != end; ++at)
            names.push_back(at->path().filename().string());
        // An entry and its owner record beside it count as one.
        std::erase_if(names, [](std::string const& name) { return name.ends_with(".owner"); });
        return names;
    }

    fs::path m_dir;
    broker::TemplatePackageBrokerState m_broker;
    // Ten minutes outlasts a test, so a folder that disappears during one was removed by the
    // staging and not by expiry. The expiry test sets it to zero.
    std::optional<std::chrono::milliseconds> m_life = 10min;
    std::vector<Json> m_frames;
};

// Of the three source references, the first offers the package copy to be verified, the second the
// copy in the configuration folder, and the third is the one handed to the caller.
TEST_F(ConnectorStagingTest, SendsVerifyAcceptanceAndTheLastReferenceAndAnswersTheSelection)
{
    auto const staged = stage({ .consent_needed = true });
    ASSERT_TRUE(staged) << staged.error();
    std::vector<std::string> const expected { "package.source_ref", "connector.package.verify", "package.source_ref",
        "template.connector.acceptance.preview", "template.connector.acceptance.commit", "package.source_ref" };
    // The whole order is compared, so an extra, missing or swapped frame fails the test.
    EXPECT_EQ(frame_names(), expected);
    // The commit repeats what the preview asked for: the one consent it needed is true and the two
    // it did not need stay false, even though the caller allowed consent.
    EXPECT_EQ(m_frames[4]["params"]["consent"],
        Json({ { "acceptUnverifiedPublisher", true }, { "acceptExecutableCode", false }, { "acceptInsecureHttp", false } }))
        << m_frames[4].dump();
    EXPECT_EQ(m_frames[3]["params"]["expectedPackageDigest"], broker::sha256_digest(STAGING_PACKAGE));
    EXPECT_TRUE(std::regex_search(m_frames[0].value("path", ""), std::regex("/connector-preview_[0-9a-f]{32}/")));
    EXPECT_TRUE(std::regex_search(m_frames[2].value("path", ""), std::regex("/connector-configuration_[0-9a-f]{32}/")));

    // The two defaults differ on purpose: if the reference were missing on both sides, "" would
    // not equal "?" and the test would still fail.
    EXPECT_EQ(staged->value("sourceFileRef", ""), m_frames[5].value("ref", "?"));
    EXPECT_EQ(staged->value("fileName", ""), "package.kelvo-connector");
    EXPECT_EQ(staged->value("byteSize", 0U), std::string(STAGING_PACKAGE).size());
    EXPECT_EQ(staged->value("templateDescription", ""), "Alpha");
    EXPECT_TRUE(broker::is_opaque_ref("connector-config", staged->value("preparationId", "")));
    // The five are the reference, file name, size, description and preparation identifier checked
    // above. A new field fails here, which guards against a local path leaking into the answer.
    EXPECT_EQ(staged->size(), 5U) << "no path, no bytes: " << staged->dump();
    auto const kept = work_entries();
    ASSERT_EQ(kept.size(), 1U) << "the verification copy is gone, the configuration folder kept";
    EXPECT_TRUE(kept[0].starts_with("connector-configuration_"));

    // Within five minutes the verified snapshot is reused; the acceptance is asked again.
    ASSERT_TRUE(stage());
    auto const again = frame_names();
    EXPECT_EQ(std::count(again.begin(), again.end(), "connector.package.verify"), 0);
    EXPECT_EQ(std::count(again.begin(), again.end(), "template.connector.acceptance.preview"), 1);
    EXPECT_EQ(work_entries().size(), 2U) << "each staging has its own configuration folder";
}

TEST_F(ConnectorStagingTest, TheConfigurationFolderGoesOneSecondAfterTheReferenceExpires)
{
    // With no life at all, only the grace of 1 s is left between the answer and the removal, so
    // the folder is still there for the first check and gone well within the 5 s wait.
    m_life = 0ms;
    ASSERT_TRUE(stage());
    EXPECT_EQ(work_entries().size(), 1U);
    EXPECT_TRUE(test_support::wait_until([&] { return work_entries().empty(); }, 5s));
}

TEST_F(ConnectorStagingTest, ChangesDuringTheLongStepsFailAndLeaveNoFolder)
{
    // Only the display name changes; package, paths and digests stay valid. The manifest still
    // parses, so the error can come only from noticing that it differs from the one read at the
    // start.
    auto const edit_manifest = [this] {
        auto manifest = Json::parse(test_support::file_text(m_dir / "template-dependencies.json"));
        manifest["dependencies"][0]["display_name"] = "Renamed";
        test_support::write_file(m_dir / "template-dependencies.json", manifest.dump());
    };
    struct Case {
        char const* name;
        StagingScript script;
        bool allow;
        char const* error;
    };
    // The same edit gives different errors depending on the step it falls in: a change during
    // verification is reported by the preview's check, one during acceptance as an install
    // conflict.
    std::vector<Case> const cases {
        { "manifest edited while verifying", { .during_verify = edit_manifest }, true, "template.preview.changed" },
        { "manifest edited while accepting", { .during_acceptance = edit_manifest }, true, "template.package.install_conflict" },
        { "another identity while accepting", { .during_acceptance = [this] { sign_in("u2"); } }, true,
            "template.package.identity_changed" },
        { "consent needed but not allowed", { .consent_needed = true }, false,
            "template.package.connector_confirmation_required" },
    };
    for (auto const& c : cases) {
        // Each row starts from a restored state: this undoes the manifest edit, and signing in
        // again replaces the identity "u2" left by the third row. The metadata file from `SetUp`
        // stays, as the helper removes nothing.
        write_connector_template(m_dir, { { "dep_connector_a", STAGING_PACKAGE } });
        sign_in();
        // With a cached verified snapshot the staging would send no verify command, and a row's
        // `during_verify` hook would never run.
        m_broker.connector_preview_cache.with_locked([](auto& cache) { cache = {}; }).value();
        EXPECT_EQ(local_outcome(stage(c.script, c.allow)), c.error) << c.name;
        EXPECT_TRUE(work_entries().empty()) << c.name;
    }
    write_connector_template(m_dir, { { "dep_connector_a", STAGING_PACKAGE } });
    sign_in();
    // The digest is well formed and the template is intact, so the refusal comes from comparing
    // the expected tree with the installed one.
    EXPECT_EQ(local_outcome(stage({}, true, "sha256:" + std::string(64, '0'))), "template.package.install_conflict")
        << "an installed tree other than the expected one";
}

TEST_F(ConnectorStagingTest, BadRequestsFailBeforeAnyFrame)
{
    struct Case {
        char const* name;
        // Runs on a freshly written template just before the staging, so each row has exactly one
        // defect and does not inherit that of the row before.
        std::function<void()> spoil;
        char const* error;
    };
    std::vector<Case> const cases {
        { "no package digest",
            [this] { write_connector_template(m_dir, { { .id = "dep_connector_a", .package = "P", .with_digest = false } }); },
            "template.package.manifest_invalid" },
        { "manifest missing", [this] { fs::remove(m_dir / "template-dependencies.json"); }, "template.package.manifest_invalid" },
        { "manifest over 1 MiB",
            [this] { test_support::write_file(m_dir / "template-dependencies.json", std::string(1'048'577, ' ')); },
            "template.package.manifest_invalid" },
    };
    for (auto const& c : cases) {
        write_connector_template(m_dir, { { "dep_connector_a", STAGING_PACKAGE } });
        c.spoil();
        EXPECT_EQ(local_outcome(stage()), c.error) << c.name;
        // `stage()` also collects frames queued up to the moment it returned, so an empty list
        // means that nothing was sent at all.
        EXPECT_TRUE(m_frames.empty()) << c.name;
    }
    // The space makes the identifier unusable as a path part. The call can run on the test thread
    // without anyone playing the Gateway, because it fails before it would wait for an answer.
    EXPECT_EQ(local_outcome(broker::stage_connector_dependency(staging_environment(), "conn", "dep a", true, std::nullopt)),
        "template.package.path_invalid");
}

TEST_F(ConnectorStagingTest, AClosedQueueWithdrawsTheReference)
{
    // The registry is not owned by the fixture and may already hold references, so the check
    // compares with this starting count.
    auto const before = file_selection_broker::issued_source_ref_registry().size_for_test();
    StagingScript script;
    script.during_acceptance = [this] { m_state->set_command_tx(std::nullopt); };
    // NB: The acceptance's own frames already went out; only the last announcement finds the queue gone.
    EXPECT_EQ(local_outcome(stage(script)), "package.source_ref_dispatch_failed");
    // A full staging registers three references. Allowing two more than before means the last one
    // must have been withdrawn; it is an upper bound because the earlier two may be gone as well.
    EXPECT_LE(file_selection_broker::issued_source_ref_registry().size_for_test(), before + 2)
        << "at most the two earlier offers are still registered";
    EXPECT_TRUE(work_entries().empty());
}

// `try_preview` takes no gateway argument, so the test links its own Gateway state first and
// unlinks it at the end, which keeps later tests from reaching this fixture's state.
TEST_F(ConnectorStagingTest, ThePreviewShowsTheVerifiedSnapshotAndVerifiesOnce)
{
    broker::link_template_gateway(m_state, 20s);
    // A real archive is needed here, unlike in the staging tests, because the preview lists the
    // entries inside the package.
    auto const zip = test_support::build_zip(test_support::package_entries({ { "connector.json", "{}" } }));
    std::string const package(zip.begin(), zip.end());
    write_connector_template(m_dir, { { "dep_connector_a", package, R"({"schema_version":1,"description":"Alpha"})" } });
    // Plays the Gateway as `stage()` does, but answers only the verify command, the one request a
    // preview waits for.
    auto const preview = [&](std::optional<std::string> digest, std::optional<std::string> path) {
        m_frames.clear();
        auto pending = std::async(std::launch::async, [&] {
            return broker::preview::connector_preview::try_preview(m_shell, m_broker, "conn", "dep_connector_a", digest, path,
                std::nullopt, std::nullopt);
        });
        while (pending.wait_for(1ms) != std::future_status::ready) {
            auto const frame = queued_frame();
            if (!frame)
                continue;
            m_frames.push_back(*frame);
            if (frame->value("type", "") == "command")
                route({ { "type", "result" }, { "commandId", (*frame)["commandId"] },
                    { "payload", { { "ok", true }, { "data", { { "ok", true },
                                       { "packageDigest", broker::sha256_digest(package).substr(7) } } } } } });
        }
        while (auto const frame = queued_frame())
            m_frames.push_back(*frame);
        return pending.get();
    };
    // Captured straight from the folder without the Gateway, this gives an independent digest to
    // hold the preview against.
    auto const expected = broker::preview::connector_preview::capture(m_dir, "dep_connector_a");
    ASSERT_TRUE(expected && *expected);
    auto const listed = preview(std::nullopt, std::nullopt);
    ASSERT_TRUE(listed && *listed) << (listed ? "nothing" : listed.error()) << Json(m_frames).dump();
    EXPECT_EQ((*listed)->package_digest, (*expected)->digest);
    EXPECT_GE((*listed)->files.size(), 3U) << "the three files, and the package's entries";
    EXPECT_EQ(frame_names(), (std::vector<std::string> { "package.source_ref", "connector.package.verify" }));

    // Passing the digest from the first listing ties the file shown to the snapshot that was
    // listed.
    auto const shown = preview((*expected)->digest, "dependencies/dep_connector_a/resource.metadata.json");
    ASSERT_TRUE(shown && *shown) << (shown ? "nothing" : shown.error());
    EXPECT_EQ((*shown)->text.value_or(""), R"({"schema_version":1,"description":"Alpha"})");
    EXPECT_TRUE(m_frames.empty()) << "verified once within five minutes";
    // A well-formed digest of some other snapshot must be refused, not answered with the current
    // content.
    auto const changed = preview("sha256:" + std::string(64, '1'), std::nullopt);
    EXPECT_EQ(changed ? "ok" : changed.error(), "template.preview.changed");
    broker::link_template_gateway({}, 20s);
}

} // namespace
