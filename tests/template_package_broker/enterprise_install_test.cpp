// The marketplace install of a downloaded package under a real maintenance guard (in-process Gateway), with stub
// verifiers, connector admission and re-check: first install and reinstall with their files, marker proof, backup
// and trace; a tree touched after its baseline; and the refusals that must come before what they guard.
#include "template_package_broker/maintenance/enterprise_install.h"

#include "logging/runtime_log_config.h"
#include "support/json_lines.h"
#include "support/package_corpus.h"
#include "support/sha256.h"
#include "support/write_step_crash.h"
#include "template_package_broker/installed/install_journal.h"

#include "install_fixture.h"
#include "maintenance_fixture.h"

namespace enterprise_install_test {

using namespace maintenance_fixture;
// Named here: in unity batches the import tests bring in an outcome() of their own.
using maintenance_fixture::outcome;
using install_fixture::read_tree;
using install_fixture::Tree;

// Keep this compact, as the JSON writer puts it out: the first-install test splices the text
// unparsed into the bytes it expects of template-local-metadata.json, while the request carries
// the parsed form.
inline constexpr char const* ENTERPRISE_METADATA = R"({"enterpriseTemplateId":"tpl-9","enterpriseVersionId":"v-3"})";

struct EnterprisePackage {
    test_support::ZipBytes archive;
    std::string package_digest;
    std::string dependency_digest;
};

// Builds the zip and the two digests a request must quote for it. The package digest is read back
// from the package's own manifest, the dependency digest is hashed here from the same bytes that
// go into the archive.
EnterprisePackage enterprise_package(std::string const& markdown)
{
    std::map<std::string, std::string> files { { "TEMPLATE.md", markdown },
        { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES } };
    // The first entry has to be the JSON that holds package_digest, since front() is parsed below;
    // with TEMPLATE.md in that place the parse would throw.
    auto const entries = test_support::package_entries(files);
    return { test_support::build_zip(entries),
        Json::parse(entries.front().bytes).value("package_digest", ""),
        "sha256:" + sha256::sha256_hex(test_support::EMPTY_DEPENDENCIES) };
}

// Runs the installer inside the test's own process. The ports accept everything by default, and a
// test steers the run by setting m_admission_error or m_recheck before it calls run().
class EnterpriseInstall : public MaintenanceRoot {
protected:
    void SetUp() override
    {
        // The debug variable and the runtime log configuration are process-wide, so what an
        // earlier test left is cleared after the base set-up; the first-install test counts the
        // stage records that reach the log.
        MaintenanceRoot::SetUp();
        ::unsetenv("KELVO_DEBUG");
        (void)logging::replace_runtime_log_config({});
        // Both verifiers accept any input, so a refusal seen in these tests comes from the
        // installer's own checks, from the admission or from the re-check.
        m_ports.connector_verifier = [](fs::path const&, std::string const&) -> std::expected<void, std::string> {
            return {};
        };
        m_ports.skill_verifier = [](fs::path const&, std::string const&, std::string const&,
                                     std::vector<std::string> const&) -> std::expected<void, std::string> { return {}; };
        // Captures the fixture, so m_admission_error is read when the installer calls, not when
        // the port is set. The path is recorded before the answer, so a refused admission leaves
        // its path too.
        m_ports.admit_connectors = [this](fs::path const& verified, bool) -> std::expected<void, std::string> {
            m_admitted_from = verified;
            if (m_admission_error)
                return std::unexpected(*m_admission_error);
            return {};
        };
    }

    [[nodiscard]] broker::MaintenancePort port() { return { nullptr, m_gateway.port() }; }

    // A request for the package, staged as a file; a first install unless `reinstall`.
    broker::DownloadedPackageInstall request_for(EnterprisePackage const& package, bool reinstall = false)
    {
        // Each request overwrites the same package.zip, so an earlier request points at the newest
        // archive. Build a request right before the install that uses it.
        test_support::write_bytes(m_home.path() / "package.zip", package.archive);
        // The expected Markdown and modification time stay unset, so the tree digest added for a
        // reinstall is the only content baseline these tests give.
        broker::DownloadedPackageInstall request { .archive = m_home.path() / "package.zip",
            .template_id = "alpha",
            .expected_package_digest = package.package_digest,
            .expected_dependency_manifest_digest = package.dependency_digest,
            .local_metadata = Json::parse(ENTERPRISE_METADATA),
            .existing_file_path = std::nullopt,
            .expected_template_markdown = std::nullopt,
            .expected_dependencies = {},
            .expected_modified_at = std::nullopt,
            .expected_existing_tree_digest = std::nullopt,
            .allow_connector_confirmation = false };
        // The baseline is taken at this moment: whatever changes in the tree after this call must
        // count as a conflict. value() throws when the digest cannot be made, so a reinstall needs
        // a template that is already in place.
        if (reinstall) {
            request.existing_file_path = m_root / "alpha" / "TEMPLATE.md";
            request.expected_existing_tree_digest = broker::installed_tree_digest(m_root / "alpha").value();
        }
        return request;
    }

    // Installs with a re-check that counts its calls before it answers, so a refusing re-check is
    // counted as well. An unset m_recheck means consent. The count runs on over several installs
    // until a test resets it.
    std::expected<broker::InstalledEnterpriseTemplatePackage, std::string> run(
        broker::DownloadedPackageInstall const& request, broker::TemplateMaintenanceGuard const& guard)
    {
        return broker::install_downloaded_v2_package_with_metadata(m_ports, request, guard, [this] {
            ++m_rechecks;
            return m_recheck ? m_recheck() : std::expected<void, std::string> {};
        });
    }

    // Begins, installs and finishes: the template as a user would have it after one install.
    std::string install_first(std::string const& markdown)
    {
        // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
        // The guard is finished and then destroyed on return, so the caller can begin the next
        // maintenance of the same template.
        auto guard = broker::begin_template_maintenance(port(), "alpha", "install");
        EXPECT_TRUE(guard) << guard.error();
        auto const installed = run(request_for(enterprise_package(markdown)), *guard);
        EXPECT_TRUE(installed) << installed.error();
        EXPECT_TRUE(guard->finish(m_gateway.port()));
        return guard->marker.template_instance_id;
    }

    // Names in the root that begin with a dot and are not this template's marker.
    [[nodiscard]] std::vector<std::string> working_folders() const
    {
        // Only folders are listed, so the marker and the journal, which are files, never show up.
        // The directory order is not fixed, so callers compare a result only when it is empty or
        // has a single name.
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_root))
            if (entry.is_directory() && entry.path().filename().native().starts_with("."))
                names.push_back(entry.path().filename());
        return names;
    }

public:
    // Public because the refusal table changes these members through an EnterpriseInstall
    // reference from inside a derived test class, where protected access would not compile.
    InProcessGateway m_gateway;
    broker::EnterpriseInstallPorts m_ports;
    // While set, the admission port refuses with this text.
    std::optional<std::string> m_admission_error;
    std::function<std::expected<void, std::string>()> m_recheck;
    // The tree the last admission was shown; it has been moved on by the time the install returns,
    // so only its name is checked.
    fs::path m_admitted_from;
    int m_rechecks = 0;
};

// Follows one first install through its returned value, the files, the marker and the trace. The
// guard is not finished here, so the marker is seen as the install itself leaves it.
TEST_F(EnterpriseInstall, AFirstInstallPutsTheTreeInPlaceAndSettles)
{
    // What an install killed before its journal was linked leaves behind; this install tidies it away.
    auto const lost = m_root / ".alpha.install_00000000000000000000000000000000.partial";
    install_fixture::write_tree(lost, { { "TEMPLATE.md", "# Lost\n" } });
    auto guard = broker::begin_template_maintenance(port(), "alpha", "install");
    ASSERT_TRUE(guard) << guard.error();
    auto const instance = guard->marker.template_instance_id;
    auto const installed = run(request_for(enterprise_package("# Alpha\n")), *guard);
    ASSERT_TRUE(installed) << installed.error();

    // Compared as text, so the order of the keys is pinned along with the values: filePath follows
    // templateInstanceId, which is not alphabetical.
    EXPECT_EQ(installed->to_json().dump(),
        R"({"templateId":"alpha","templateInstanceId":")" + instance + R"(","filePath":")"
            + (m_root / "alpha" / "TEMPLATE.md").string()
            + R"(","templateMarkdown":"# Alpha\n","dependencyManifest":{"dependencies":[],"schema_version":1}})");
    auto const tree = read_tree(m_root / "alpha");
    EXPECT_EQ(tree.at("TEMPLATE.md"), "# Alpha\n");
    // The request is built again only for its digest, which relies on equal Markdown giving an
    // equal package digest. It rewrites package.zip, but the install has ended by then.
    EXPECT_EQ(tree.at("template-local-metadata.json"),
        std::string(R"({"metadata":)") + ENTERPRISE_METADATA + R"(,"package_digest":")"
            + request_for(enterprise_package("# Alpha\n")).expected_package_digest + R"(","schema_version":1})");
    EXPECT_EQ(broker::native_instance_id(m_root / "alpha").value_or(""), instance);
    EXPECT_TRUE(tree.contains("manifest.json"));
    EXPECT_EQ(m_rechecks, 1);
    // The admission must see a ".verified" folder directly in the root, that is, the unpacked tree
    // before it stands at the template's own name.
    EXPECT_EQ(m_admitted_from.parent_path(), m_root);
    EXPECT_TRUE(m_admitted_from.filename().native().ends_with(".verified"));

    auto const marker_now = broker::read_maintenance_marker(marker("alpha"));
    ASSERT_TRUE(marker_now);
    // "settled" is written by the install, before any finish(); a refused install leaves "active"
    // instead, as the later tests check.
    EXPECT_EQ(marker_now->phase, "settled");
    ASSERT_TRUE(marker_now->install_proof);
    // A first install replaces nothing, so the proof has no previous digest. The reinstall test
    // checks the other case.
    EXPECT_EQ(marker_now->install_proof->previous_tree_digest, std::nullopt);
    // The staged digest must equal that of the tree now in place, so the files written at commit
    // are part of it and the final rename changed nothing.
    EXPECT_EQ(marker_now->install_proof->staged_tree_digest, broker::installed_tree_digest(m_root / "alpha").value());
    // Covers the planted partial folder as well as the install's own ".partial" and ".verified"
    // folders: none of them may remain.
    EXPECT_EQ(working_folders(), std::vector<std::string> {});
    EXPECT_FALSE(fs::exists(m_root / ".alpha.install-journal.json"));

    std::vector<std::string> started;
    std::vector<std::string> ended;
    for (auto const& record : test_support::read_log_records(m_home.path()).records) {
        // The event name is tested first because the record is const: indexing a const JSON object
        // needs the key to exist, and records of other events need not have data.stage.
        if (record.value("event", "") != "template.package.install.stage" || !record["data"]["stage"].is_string())
            continue;
        std::string const stage = record["data"]["stage"];
        if (!stage.starts_with("broker."))
            continue;
        (record.value("outcome", "") == "started" ? started : ended).push_back(stage + " " + record.value("outcome", ""));
    }
    // Eight broker stages log a start, but just one logs an end. Every outcome other than
    // "started" goes into the second list, so a stage that failed would show up there and break
    // the comparison.
    EXPECT_EQ(started.size(), 8U);
    EXPECT_EQ(ended, std::vector<std::string> { "broker.persist_settled succeeded" });
}

TEST_F(EnterpriseInstall, AReinstallReplacesTheTreeAndKeepsTheOldOneAsBackup)
{
    auto const instance = install_first("# Old\n");
    // Both the files and the digest are taken before the second install, which moves this tree
    // away; they are later compared with the backup and with the marker's proof.
    auto const old_tree = read_tree(m_root / "alpha");
    auto const old_digest = broker::installed_tree_digest(m_root / "alpha").value();

    auto guard = broker::begin_template_maintenance(port(), "alpha", "install");
    ASSERT_TRUE(guard) << guard.error();
    // Beginning maintenance on an installed template must take over its instance id, not make a
    // new one; the check after the install shows that the id also reaches the new tree.
    EXPECT_EQ(guard->marker.template_instance_id, instance);
    auto const installed = run(request_for(enterprise_package("# New\n"), true), *guard);
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(test_support::file_text(m_root / "alpha" / "TEMPLATE.md"), "# New\n");
    EXPECT_EQ(broker::native_instance_id(m_root / "alpha").value_or(""), instance);
    auto const left = working_folders();
    // ASSERT, because left[0] is read right below.
    ASSERT_EQ(left.size(), 1U);
    EXPECT_TRUE(left[0].ends_with(".backup")) << left[0];
    EXPECT_EQ(read_tree(m_root / left[0]), old_tree);
    auto const proof = broker::read_maintenance_marker(marker("alpha"))->install_proof;
    ASSERT_TRUE(proof);
    // The proof names the tree that was replaced, by the digest it had before the install began.
    EXPECT_EQ(proof->previous_tree_digest, old_digest);
}

// The verified tree is moved into the staged one, not copied, and that tree, with the files the commit writes into
// it, reaches the disk in one flush before the marker says "mutating" and the journal names it; the verified tree
// itself is never flushed on its own.
TEST_F(EnterpriseInstall, TheStagedTreeIsTheVerifiedOneMovedAndFlushedOnceBeforeTheJournal)
{
    // Maintenance begins outside the recorded span, so the marker writes of begin are not among
    // the steps, and the first rename onto the marker found below belongs to the install.
    auto guard = broker::begin_template_maintenance(port(), "alpha", "install");
    ASSERT_TRUE(guard) << guard.error();
    auto const request = request_for(enterprise_package("# Alpha\n"));
    std::expected<broker::InstalledEnterpriseTemplatePackage, std::string> installed;
    auto const steps = test_support::record_write_steps([&] { installed = run(request, *guard); });
    ASSERT_TRUE(installed) << installed.error();

    using enum file_system::WriteStep;
    // Gives the index of the first step that matches, or -1 when there is none.
    auto const first = [&](std::function<bool(file_system::WriteStep, fs::path const&)> const& wanted) {
        for (std::size_t at = 0; at < steps.size(); ++at)
            if (wanted(steps[at].first, steps[at].second))
                return static_cast<int>(at);
        return -1;
    };
    auto const is_partial = [](fs::path const& path) { return path.filename().native().ends_with(".partial"); };
    // A rename is recorded under its target path, so the first rename to a ".partial" name is the
    // verified tree being moved. The folder's full name is learned from that step.
    int const moved = first([&](auto step, auto const& path) { return step == Rename && is_partial(path); });
    ASSERT_GE(moved, 0);
    auto const partial = steps[static_cast<std::size_t>(moved)].second;
    int const flushed = first([&](auto step, auto const& path) { return step == Sync && path == partial; });
    // Takes a step of whatever kind on this file, so it finds the earliest sign of the commit
    // writing into the staged tree.
    int const written = first([&](auto, auto const& path) { return path == partial / "template-instance.json"; });
    int const mutating = first([&](auto step, auto const& path) { return step == Rename && path == marker("alpha"); });
    int const journal = first([&](auto step, auto const& path) { return step == Link && path == m_root / ".alpha.install-journal.json"; });
    int const landed = first([&](auto step, auto const& path) { return step == Rename && path == m_root / "alpha"; });
    // The chain also catches missing steps: each index after the first stands once on the
    // right-hand side, so a -1 there fails its comparison.
    EXPECT_LT(moved, written);
    EXPECT_LT(written, flushed);
    EXPECT_LT(flushed, mutating);
    EXPECT_LT(mutating, journal);
    EXPECT_LT(journal, landed);
    // Counts flushes of whatever stands directly in the root and skips steps without a path. The
    // flush of the staged tree was found above, so a count of 1 leaves no room for one of the
    // verified tree.
    auto const tree_flushes = std::count_if(steps.begin(), steps.end(), [&](auto const& step) {
        return step.first == Sync && !step.second.empty() && step.second != m_root && step.second.parent_path() == m_root;
    });
    EXPECT_EQ(tree_flushes, 1);
    EXPECT_EQ(read_tree(m_root / "alpha").at("TEMPLATE.md"), "# Alpha\n");
    EXPECT_EQ(working_folders(), std::vector<std::string> {});
}

// A touch or a saved edit between the baseline and the commit: a conflict that keeps the user's tree, and a marker
// the failed install can still finish, so the next install of the template proceeds.
TEST_F(EnterpriseInstall, ATemplateTouchedAfterItsBaselineIsAConflictThatKeepsTheTreeAndBlocksNothing)
{
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> touch;
    };
    // The order of the rows matters. Each round ends with "# New" installed, so the time-only row
    // must run first, while the tree still says "# Old"; run second, it would rightly keep "# New"
    // and fail the check for another text. That row also shows that equal bytes are not enough to
    // avoid a conflict.
    std::vector<Case> const cases {
        { "same bytes, a newer time",
            [](fs::path const& file) { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5)); } },
        { "a saved edit", [](fs::path const& file) { test_support::write_file(file, "# Edited by hand\n"); } },
    };
    (void)install_first("# Old\n");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Held in an optional so that the guard can be destroyed in the middle of the round,
        // before the next begin.
        auto guard = std::make_optional(broker::begin_template_maintenance(port(), "alpha", "install"));
        ASSERT_TRUE(*guard) << guard->error();
        auto const request = request_for(enterprise_package("# New\n"), true);
        // The re-check runs after the request took its baseline and before the commit, which makes
        // it the place to slip in the user's change.
        m_recheck = [&]() -> std::expected<void, std::string> {
            c.touch(m_root / "alpha" / "TEMPLATE.md");
            return {};
        };
        // Called on the spot, so the tree is read straight after the refused install and before
        // anything else can alter it.
        auto const touched_tree = [&] {
            auto const installed = run(request, **guard);
            EXPECT_EQ(outcome(installed), "template.package.install_conflict");
            return read_tree(m_root / "alpha");
        }();
        // Cleared so that the follow-up install is not touched as well, and so that no callback
        // keeps references to this round's locals.
        m_recheck = {};

        EXPECT_NE(touched_tree.at("TEMPLATE.md"), "# New\n");
        EXPECT_EQ(working_folders(), std::vector<std::string> {});
        EXPECT_FALSE(fs::exists(m_root / ".alpha.install-journal.json"));
        auto const after = broker::read_maintenance_marker(marker("alpha"));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->phase, "active");
        EXPECT_FALSE(after->install_proof);
        // value_or(false) turns an error into a no, so only a clear yes passes.
        EXPECT_EQ((*guard)->can_finish_before_commit().value_or(false), true);
        ASSERT_TRUE((*guard)->finish(m_gateway.port()));
        guard.reset(); // the reservation goes with it

        auto again = broker::begin_template_maintenance(port(), "alpha", "install");
        ASSERT_TRUE(again) << again.error();
        // The request is built anew, so its baseline is the touched tree as it is now, and the
        // same package goes in without a conflict.
        ASSERT_TRUE(run(request_for(enterprise_package("# New\n"), true), *again));
        EXPECT_EQ(test_support::file_text(m_root / "alpha" / "TEMPLATE.md"), "# New\n");
        ASSERT_TRUE(again->finish(m_gateway.port()));
        // Without this the backup would still be there in the next round, where no working folder
        // may be left after the conflict.
        for (auto const& name : working_folders())
            fs::remove_all(m_root / name); // the reinstall's backup
    }
}

// Each refusal with its code, the stage it must come by (later work not done), and nothing of the template left.
TEST_F(EnterpriseInstall, RefusalsComeBeforeWhatTheyGuard)
{
    // change edits a request that was valid, or the fixture's switches. rechecks is how often the
    // re-check may have been called: 0 means the refusal came earlier.
    struct Case {
        char const* name;
        std::function<void(broker::DownloadedPackageInstall&, EnterpriseInstall&)> change;
        std::string expected;
        int rechecks;
    };
    // The first two rows break the form of a digest: upper-case letters, and 63 digits after
    // pop_back(). The all-zero digest is well formed, so it gets as far as the comparison and
    // yields a mismatch instead. A failed admission comes back behind the install's own code and a
    // colon, while a request for confirmation is passed on unchanged.
    std::vector<Case> const cases {
        { "upper-case digest", [](auto& r, auto&) { r.expected_package_digest = "sha256:" + std::string(64, 'A'); },
            "template.package.path_invalid", 0 },
        { "63-digit digest", [](auto& r, auto&) { r.expected_dependency_manifest_digest.pop_back(); },
            "template.package.path_invalid", 0 },
        { "unknown metadata key", [](auto& r, auto&) { r.local_metadata = Json { { "nope", 1 } }; },
            "template.package.manifest_invalid", 0 },
        { "another template's guard", [](auto& r, auto&) { r.template_id = "beta"; },
            "template.package.maintenance_recovery_required", 0 },
        { "wrong package digest", [](auto& r, auto&) { r.expected_package_digest = "sha256:" + std::string(64, '0'); },
            "template.package.digest_mismatch", 0 },
        { "empty archive", [](auto& r, auto&) { test_support::write_bytes(r.archive, {}); },
            "template.package.invalid_zip", 0 },
        { "admission fails",
            [](auto&, auto& t) { t.m_admission_error = "template.package.connector_verify_failed"; },
            "template.package.connector_admission_failed:template.package.connector_verify_failed", 0 },
        { "consent needed",
            [](auto&, auto& t) { t.m_admission_error = "template.package.connector_confirmation_required"; },
            "template.package.connector_confirmation_required", 0 },
        { "re-check refuses",
            [](auto&, auto& t) {
                // The one row that expects a count of 1, since here the re-check itself refuses.
                t.m_recheck = []() -> std::expected<void, std::string> {
                    return std::unexpected("template.package.authorization_changed");
                };
            },
            "template.package.authorization_changed", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one fixture object, so each starts with the switches and the counter back
        // at their defaults.
        m_admission_error.reset();
        m_recheck = {};
        m_rechecks = 0;
        // The guard is for "alpha" in each row, which is what makes the row that asks for "beta" a
        // mismatch.
        auto guard = broker::begin_template_maintenance(port(), "alpha", "install");
        ASSERT_TRUE(guard) << guard.error();
        auto request = request_for(enterprise_package("# Alpha\n"));
        c.change(request, *this);
        EXPECT_EQ(outcome(run(request, *guard)), c.expected);
        EXPECT_EQ(m_rechecks, c.rechecks);
        EXPECT_FALSE(fs::exists(m_root / "alpha"));
        EXPECT_EQ(working_folders(), std::vector<std::string> {});
        // A refusal must leave the marker as begin wrote it, so that finish() works and the next
        // row can begin again.
        EXPECT_EQ(broker::read_maintenance_marker(marker("alpha"))->phase, "active");
        EXPECT_TRUE(guard->finish(m_gateway.port()));
    }
}

// Kill-anywhere for a reinstall: a clean install of the new package over the old tree is counted step by step
// through the write-step hook; then for every step k a forked child runs the same install, against its own
// in-process Gateway, and ends with _exit just before step k. Once the journal's recovery has run, as the next
// install runs it, the template must hold the whole old tree up to the step that renames the new one into place
// and the whole new tree after it, and nothing but what the next install or the sweep removes may be left.
class EnterpriseInstallCrash : public MaintenanceRoot {
protected:
    void SetUp() override
    {
        // These ports capture nothing and keep no state, so the counted run and the interrupted
        // runs take the same path through the installer.
        MaintenanceRoot::SetUp();
        m_ports.connector_verifier = [](fs::path const&, std::string const&) -> std::expected<void, std::string> {
            return {};
        };
        m_ports.skill_verifier = [](fs::path const&, std::string const&, std::string const&,
                                     std::vector<std::string> const&) -> std::expected<void, std::string> { return {}; };
        m_ports.admit_connectors = [](fs::path const&, bool) -> std::expected<void, std::string> { return {}; };
    }

    // Puts back the same starting point before each run: clearing the root also removes the
    // markers, journals and folders of the previous child. The tree digest is taken afterwards,
    // from the files just written.
    void arrange()
    {
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        install_fixture::write_tree(m_root / "alpha", OLD);
        auto const package = enterprise_package("# New\n");
        test_support::write_bytes(m_home.path() / "package.zip", package.archive);
        m_request = broker::DownloadedPackageInstall { .archive = m_home.path() / "package.zip",
            .template_id = "alpha",
            .expected_package_digest = package.package_digest,
            .expected_dependency_manifest_digest = package.dependency_digest,
            .local_metadata = Json::parse(ENTERPRISE_METADATA),
            .existing_file_path = m_root / "alpha" / "TEMPLATE.md",
            .expected_template_markdown = std::nullopt,
            .expected_dependencies = {},
            .expected_modified_at = std::nullopt,
            .expected_existing_tree_digest = broker::installed_tree_digest(m_root / "alpha").value(),
            .allow_connector_confirmation = false };
    }

    // The install as the command runs it: begin, install, finish, against a granting Gateway of this process.
    [[nodiscard]] bool reinstall() const
    {
        // Created inside the call so that a forked child has its own: fork carries only the
        // calling thread into the child.
        InProcessGateway gateway;
        auto guard = broker::begin_template_maintenance({ nullptr, gateway.port() }, "alpha", "install");
        if (!guard)
            return false;
        auto const installed = broker::install_downloaded_v2_package_with_metadata(
            m_ports, m_request, *guard, [] { return std::expected<void, std::string> {}; });
        return installed && guard->finish(gateway.port());
    }

    // Checks the root after an interruption. Recovery has to run first, because until then the
    // template may be between two trees.
    void expect_whole_tree(bool new_tree)
    {
        ASSERT_TRUE(broker::recover_install_transaction(m_root / "alpha"));
        auto const tree = read_tree(m_root / "alpha");
        if (!new_tree) {
            EXPECT_EQ(tree, OLD);
        } else {
            // The old tree's attachments/a.txt must be missing from the names: a reinstall
            // replaces the tree and does not merge into it.
            std::vector<std::string> names;
            for (auto const& [name, bytes] : tree)
                names.push_back(name);
            EXPECT_EQ(names, (std::vector<std::string> { "TEMPLATE.md", "manifest.json", "template-dependencies.json",
                                 "template-instance.json", "template-local-metadata.json" }));
            EXPECT_EQ(tree.at("TEMPLATE.md"), "# New\n");
            // The id comes from the old tree's instance file, so the template keeps its identity
            // through the replacement.
            EXPECT_EQ(broker::native_instance_id(m_root / "alpha").value_or(""), "tinst_old");
        }
        // What may stay: the backup of a replacement, a verified copy the sweep removes, a partial no journal
        // names (the next install removes it), the marker or its receipt, and a marker's temporary the sweep removes.
        for (auto const& entry : fs::directory_iterator(m_root)) {
            auto const name = entry.path().filename().native();
            if (name == "alpha")
                continue;
            // A list of allowed names, so a new kind of temporary file fails here until it is
            // added along with whatever removes it.
            bool const owned = name.ends_with(".backup") || name.ends_with(".verified") || name.ends_with(".partial")
                || name == ".alpha.maintenance.json" || name == ".alpha.maintenance-completed.json"
                || (name.starts_with(".maintenance_") && name.ends_with(".tmp")) || name.ends_with(".owner");
            EXPECT_TRUE(owned) << name;
        }
        EXPECT_FALSE(fs::exists(m_root / ".alpha.install-journal.json"));
    }

    // Written by hand, not by an install. The nested file shows a tree that was only partly moved,
    // and the instance file supplies the id that must survive.
    install_fixture::Tree const OLD { { "TEMPLATE.md", "# Old\n" }, { "attachments/a.txt", "a" },
        { "template-instance.json", R"({"schema_version":1,"template_instance_id":"tinst_old","created_at":1})" } };
    broker::EnterpriseInstallPorts m_ports;
    // Filled by arrange(), which therefore has to run before reinstall().
    broker::DownloadedPackageInstall m_request;
};

TEST_F(EnterpriseInstallCrash, EveryInterruptionLeavesTheWholeOldOrTheWholeNewTree)
{
    arrange();
    bool clean = false;
    auto const steps = test_support::record_write_steps([&] { clean = reinstall(); });
    ASSERT_TRUE(clean);
    // Counted from 1 like the stops, hence the + 1. If the rename onto "alpha" is steps[11],
    // landed is 12: stop 12 ends just before it and must leave the old tree, stop 13 ends after it
    // and must leave the new one.
    int landed = 0;
    for (std::size_t at = 0; at < steps.size(); ++at)
        if (steps[at].first == file_system::WriteStep::Rename && steps[at].second == m_root / "alpha")
            landed = static_cast<int>(at) + 1;
    ASSERT_GT(landed, 0);

    int stops = 0;
    // Has no upper bound of its own: it ends when a child gets through the whole install because
    // there is no step left to stop at.
    for (int stop = 1;; ++stop) {
        SCOPED_TRACE("install stopped before call " + std::to_string(stop));
        arrange();
        auto const ended = test_support::run_until_write_step(stop, [&] { return reinstall(); });
        ASSERT_NE(ended, test_support::CrashChildEnd::Failed);
        if (ended == test_support::CrashChildEnd::Finished)
            break;
        ++stops;
        expect_whole_tree(stop > landed);
        // A failed ASSERT in the helper only leaves the helper, so the loop looks for failures
        // itself and stops at the first bad step.
        if (::testing::Test::HasFailure())
            break;
    }
    // Each recorded step was interrupted once, which also shows that the children took as many
    // steps as the counted run.
    EXPECT_EQ(stops, static_cast<int>(steps.size()));
}

} // namespace enterprise_install_test
