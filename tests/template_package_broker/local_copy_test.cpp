// The inspection of local copies on a temporary template root with a signed-in identity: installed copies read
// complete, reinstallable or blocked; authored copies; the refusals of leftover maintenance files and of local
// metadata that does not name this package and identity; the 1 MiB JSON limit; the dependency content digest
// byte for byte; and the command's null, key order and identity re-check.
#include "template_package_broker/recovery/local_copy_commands.h"
#include "template_package_broker/maintenance/maintenance_guard.h"
#include "template_package_broker/recovery/local_copy.h"

#include "support/sha256.h"
#include "local_template_fixture.h"

#include <gtest/gtest.h>

namespace local_copy_test {

using namespace local_template_fixture;
namespace recovery = template_package_broker::recovery;

broker::ConnectorVerifier const COPY_ACCEPT_CONNECTOR = [](fs::path const&, std::string const&) -> std::expected<void, std::string> { return {}; };
broker::SkillVerifier const COPY_ACCEPT_SKILL = [](fs::path const&, std::string const&, std::string const&,
                                                    std::vector<std::string> const&) -> std::expected<void, std::string> { return {}; };

// Runs the inspection on the fixture's temporary root as one fixed user and company, so a test
// varies just the folder contents, the template id and the authored mode.
class LocalCopyTest : public LocalTemplateTest {
protected:
    // The result has two layers: an error code when the copy is refused, or an optional that is
    // empty when there is no copy at all. Callers must check both before they dereference the
    // record.
    std::expected<std::optional<recovery::ExistingLocalCopy>, std::string> inspect(std::string const& id, bool allow_authored = true)
    {
        return recovery::inspect_copy_with_mode(m_root, id, USER, COMPANY, COPY_ACCEPT_CONNECTOR, COPY_ACCEPT_SKILL, allow_authored);
    }
    // Flattens the two layers into one string that a table can compare: the error code, "none" for
    // no copy, or the state. "+unmodified" is appended when the copy still equals its package, so
    // "complete" alone also asserts that it does not.
    std::string state_of(std::string const& id)
    {
        auto const copy = inspect(id);
        if (!copy)
            return copy.error();
        return *copy ? (*copy)->state + (((*copy)->package_unmodified) ? "+unmodified" : "") : "none";
    }
};

TEST_F(LocalCopyTest, AnInstalledCopyIsCompleteReinstallableOrBlockedByWhatChanged)
{
    // Two attachments are needed so that one can be deleted while the other is edited in the same
    // case.
    Tree const tree = { { "attachments/a.txt", "a" }, { "attachments/b.txt", "b" } };
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> change;
        std::string expected;
    };
    // A deletion alone can be repaired by reinstalling. A deletion together with an edit or an
    // added file is blocked, because a reinstall would meet local work. An edit with nothing
    // missing stays complete and just loses "+unmodified". A missing TEMPLATE.md is an error, not
    // a state.
    std::vector<Case> const cases = {
        { "untouched", [](fs::path const&) {}, "complete+unmodified" },
        { "deleted", [](fs::path const& dir) { fs::remove(dir / "attachments/a.txt"); }, "reinstallable" },
        { "deleted and edited", [](fs::path const& dir) {
             fs::remove(dir / "attachments/a.txt");
             // "b" becomes "B", which has the same length of one byte, so the edit shows in the
             // content and not in the file size.
             test_support::write_file(dir / "attachments/b.txt", "B");
         }, "blocked" },
        { "deleted and added", [](fs::path const& dir) {
             fs::remove(dir / "attachments/a.txt");
             test_support::write_file(dir / "attachments/new.txt", "n");
         }, "blocked" },
        { "edited", [](fs::path const& dir) { test_support::write_file(dir / "attachments/b.txt", "B"); }, "complete" },
        { "TEMPLATE.md deleted", [](fs::path const& dir) { fs::remove(dir / "TEMPLATE.md"); }, "template.package.install_conflict" },
        { "marker left", [&](fs::path const&) { test_support::write_file(m_root / ".t.maintenance.json", "{}"); },
            "template.package.maintenance_recovery_required" },
        { "journal left", [&](fs::path const&) { fs::create_directory(m_root / ".t.install-journal.json"); },
            "template.package.maintenance_recovery_required" },
    };
    for (auto const& [name, change, expected] : cases) {
        // The whole root is cleared, not just the folder "t", because the marker and the journal
        // lie beside that folder. A leftover one would make the following case answer
        // maintenance_recovery_required.
        fs::remove_all(m_root);
        auto const dir = write_installed("t", tree);
        change(dir);
        EXPECT_EQ(state_of("t"), expected) << name;
    }
}

TEST_F(LocalCopyTest, AMaintenanceRunningOnTheTemplateRefusesTheInspectionUntilItEnds)
{
    write_installed("t", { { "attachments/a.txt", "a" } });
    auto const marker = broker::maintenance_marker_path(m_root, "t");
    ASSERT_TRUE(marker.has_value());
    {
        // The reservation lasts as long as this variable. The inner block exists to end it, so the
        // inspection after the block meets a free template without any explicit release.
        auto const held = broker::reserve_maintenance_with_notification(*marker, std::nullopt);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(state_of("t"), "template.package.maintenance_active");
    }
    // The refusal while the reservation was held left nothing behind: the same folder now reads as
    // complete and unmodified.
    EXPECT_EQ(state_of("t"), "complete+unmodified");
    // The inspection's own hold is gone once it answered.
    EXPECT_TRUE(broker::reserve_maintenance_with_notification(*marker, std::nullopt).has_value());
}

TEST_F(LocalCopyTest, AnUnchangedInstalledCopyReportsItsPackageAndBaseline)
{
    write_installed("t", { { "attachments/a.txt", "a" } });
    auto const copy = inspect("t");
    // The first operand rules out an error and the second an empty optional. The double
    // dereference below relies on both.
    ASSERT_TRUE(copy && *copy) << outcome_text(copy);
    auto const& record = **copy;
    EXPECT_EQ(record.copy_origin, "installed");
    EXPECT_EQ(record.template_instance_id, "tinst_t");
    EXPECT_EQ(record.template_markdown, "# t\n");
    EXPECT_EQ(record.file_path, (m_root / "t" / "TEMPLATE.md").string());
    // The package's own files are counted here, three of them. The whole tree has two more, the
    // instance descriptor and the local metadata, which gives the five of the next check.
    EXPECT_EQ(record.installed_files.size(), 3U);
    EXPECT_EQ(record.files.size(), 5U) << "the instance descriptor and local metadata are files of the tree";
    ASSERT_TRUE(record.package_dependency_baseline_digest);
    // Nothing under the installed copy has changed, so the digest computed from the folder now
    // must equal the baseline recorded for the package.
    EXPECT_EQ(*record.package_dependency_baseline_digest, record.verified_dependency_content_digest);
    EXPECT_EQ(record.metadata, (Json { { "authorUserId", USER }, { "enterpriseCompanyId", COMPANY } }));

    fs::remove_all(m_root / "t");
    // No file is edited this time. The pending-publish flag alone is enough to take "+unmodified"
    // away, while the state stays complete.
    write_installed("t", {}, Json { { "enterpriseLocalChangesPendingPublish", true } });
    EXPECT_EQ(state_of("t"), "complete") << "changes pending publish are not the package";
}

TEST_F(LocalCopyTest, LocalMetadataMustNameThisPackageAndIdentity)
{
    struct Case {
        std::string name;
        // Each change edits the parsed local metadata in memory. The loop writes it back, so the
        // rest of the document stays valid and the one altered field must cause the refusal.
        std::function<void(Json&)> change;
    };
    std::vector<Case> const cases = {
        { "upper-case digest", [](Json& local) {
             auto digest = local["package_digest"].get<std::string>();
             // The offset of 7 skips the prefix "sha256:", so just the hex digits change case. The
             // digest still names the same value, yet the refusal shows that it is compared as
             // exact text.
             std::transform(digest.begin() + 7, digest.end(), digest.begin() + 7, ::toupper);
             local["package_digest"] = digest;
         } },
        { "schema 1.0", [](Json& local) { local["schema_version"] = 1.0; } },
        { "other author", [](Json& local) { local["metadata"]["authorUserId"] = "u2"; } },
        { "other company", [](Json& local) { local["metadata"]["enterpriseCompanyId"] = "c2"; } },
    };
    for (auto const& [name, change] : cases) {
        fs::remove_all(m_root);
        auto const dir = write_installed("t");
        auto local = Json::parse(test_support::file_text(dir / "template-local-metadata.json"));
        change(local);
        test_support::write_file(dir / "template-local-metadata.json", local.dump());
        EXPECT_EQ(state_of("t"), "template.package.install_conflict") << name;
    }
}

TEST_F(LocalCopyTest, AuthoredCopiesNeedTheModeAndMayUseWorkflowMarkdown)
{
    // A template that does not exist is a successful answer without a record, not an error.
    EXPECT_EQ(state_of("absent"), "none");
    write_authored("mine");
    // With authored copies not allowed, an authored folder is a conflict. It is not reported as
    // absent, since the folder does occupy the id.
    EXPECT_EQ(outcome_text(inspect("mine", false)), "template.package.install_conflict");
    auto const copy = inspect("mine");
    ASSERT_TRUE(copy && *copy) << outcome_text(copy);
    EXPECT_EQ((*copy)->copy_origin, "authored");
    EXPECT_EQ((*copy)->state, "complete");
    // An authored copy has no package behind it, so it cannot count as unmodified and has no
    // package baseline to report.
    EXPECT_FALSE((*copy)->package_unmodified);
    EXPECT_FALSE((*copy)->package_dependency_baseline_digest);

    auto const dir = write_authored("flow");
    // WORKFLOW.md replaces TEMPLATE.md here instead of standing next to it, so the reported path
    // shows which name the inspection settled on.
    fs::remove(dir / "TEMPLATE.md");
    test_support::write_file(dir / "WORKFLOW.md", "# flow\n");
    auto const flow = inspect("flow");
    ASSERT_TRUE(flow && *flow) << outcome_text(flow);
    EXPECT_TRUE((*flow)->file_path.ends_with("/WORKFLOW.md"));
    // An id with a slash is refused as a bad path, unlike the well-formed but unknown id above,
    // which answers "none".
    EXPECT_EQ(outcome_text(inspect("bad/id")), "template.package.path_invalid");
}

TEST_F(LocalCopyTest, JsonFilesAreReadUpToOneMebibyte)
{
    auto const dir = m_root / "j";
    // This creates the parent folder as well, and gives a directory a name that ends in .json, so
    // a matching name alone does not make something readable.
    fs::create_directories(dir / "folder.json");
    // The two quotes count towards the limit, hence the minus 2: 1,048,574 letters and 2 quotes
    // make a file of exactly 1,048,576 bytes, which must still be read.
    std::string const at_limit = "\"" + std::string(recovery::MAX_INSPECTED_JSON_BYTES - 2, 'x') + "\"";
    test_support::write_file(dir / "limit.json", at_limit);
    // A trailing space is legal JSON whitespace, so this file differs from the accepted one in
    // being one byte over the limit, not in being malformed.
    test_support::write_file(dir / "over.json", at_limit + " ");
    test_support::write_file(dir / "broken.json", "{");
    // The link leads to the file that reads well on its own. Its refusal therefore comes from
    // being a link and not from what it points to.
    fs::create_symlink(dir / "limit.json", dir / "link.json");
    EXPECT_TRUE(recovery::read_json(dir, "limit.json"));
    // A missing file has its own code, install_conflict. Files that are there but too large,
    // malformed, or not regular files share manifest_invalid.
    for (auto const& [name, expected] : std::vector<std::pair<std::string, std::string>> {
             { "over.json", "template.package.manifest_invalid" }, { "broken.json", "template.package.manifest_invalid" },
             { "folder.json", "template.package.manifest_invalid" }, { "link.json", "template.package.manifest_invalid" },
             { "missing.json", "template.package.install_conflict" } })
        EXPECT_EQ(outcome_text(recovery::read_json(dir, name)), expected) << name;
}

TEST_F(LocalCopyTest, TheDependencyContentDigestCoversTheFilesInUtf16OrderAndTheManifest)
{
    Json const manifest = Json::parse(R"({"schema_version":1,"dependencies":[{"id":"d","kind":"skill"}]})");
    // The two names are chosen because the orders disagree. In UTF-8 bytes EE comes before F0, so
    // U+E000 would be first. In UTF-16 units U+1F600 starts with D83D, which is below E000, so the
    // astral name comes first.
    std::string const private_use = "dependencies/d/\xEE\x80\x80";    // U+E000
    std::string const astral = "dependencies/d/\xF0\x9F\x98\x80";       // U+1F600
    std::string const digits(64, 'a');
    // The records arrive in the opposite of the expected order, so the digest has to sort them.
    // The last two must drop out: one belongs to a dependency the manifest does not list, the
    // other lies outside the dependencies folder.
    std::vector<broker::TemplatePackageFile> const files = {
        { private_use, 1, "sha256:" + digits },
        { astral, 2, "sha256:" + digits },
        { "dependencies/other/x", 3, "sha256:" + digits },
        { "TEMPLATE.md", 4, "sha256:" + digits },
    };
    // The exact text that is hashed: compact JSON with the keys sorted at each level, and with
    // path and sha256 but no size per file. A change in spacing, key order or fields changes the
    // digest and breaks comparison with stored baselines.
    std::string const document = R"({"files":[{"path":")" + astral + R"(","sha256":")" + digits + R"("},{"path":")"
        + private_use + R"(","sha256":")" + digits + R"("}],"manifest":{"dependencies":[{"id":"d","kind":"skill"}],"schema_version":1}})";
    auto const digest = recovery::dependency_content_digest(files, manifest);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, "sha256:" + sha256::sha256_hex(document));

    // Without files or dependencies there is still a digest, of a document with two empty arrays.
    // The manifest is hashed as given: no schema_version is added to it.
    EXPECT_EQ(*recovery::dependency_content_digest({}, Json::parse(R"({"dependencies":[]})")),
        "sha256:" + sha256::sha256_hex(R"({"files":[],"manifest":{"dependencies":[]}})"));
    // The three malformed manifests lack the dependency list, have an object in its place, or
    // carry an id that is not text. They are refused instead of being hashed as if empty.
    for (auto const* bad : { R"({})", R"({"dependencies":{}})", R"({"dependencies":[{"id":7}]})" })
        EXPECT_EQ(outcome_text(recovery::dependency_content_digest(files, Json::parse(bad))),
            "template.package.manifest_invalid") << bad;
}

TEST_F(LocalCopyTest, TheCommandAnswersNullTheRecordInOrderOrTheIdentityChange)
{
    // The command reports an absent copy as the JSON value null, which dumps as "null", and a
    // refusal through the error side. The helper turns both into text.
    auto const answer = [&](std::string const& id, bool allow) {
        auto const result = broker::template_package_broker_inspect_local_copy(id, allow, COPY_ACCEPT_CONNECTOR, COPY_ACCEPT_SKILL);
        return result ? result->dump() : result.error();
    };
    EXPECT_EQ(answer("absent", false), "null");
    write_authored("mine");
    EXPECT_EQ(answer("mine", false), "template.package.install_conflict");
    auto const record = broker::template_package_broker_inspect_local_copy("mine", true, COPY_ACCEPT_CONNECTOR, COPY_ACCEPT_SKILL);
    ASSERT_TRUE(record) << record.error();
    std::vector<std::string> keys;
    for (auto const& [key, value] : record->items())
        keys.push_back(key);
    // The comparison is of sequences, so a key that is added, dropped or moved fails. The order is
    // not alphabetical, which means the record must be built in a JSON type that keeps insertion
    // order.
    EXPECT_EQ(keys, (std::vector<std::string> { "state", "copyOrigin", "templateId", "templateInstanceId", "filePath",
                        "templateMarkdown", "dependencyManifest", "metadata", "treeDigest", "modifiedAt",
                        "packageUnmodified", "verifiedDependencyContentDigest", "files", "installedFiles",
                        "verifiedImportArtifactPaths", "packageDependencyBaselineDigest", "localDependencyContentDigest",
                        "localDependencyBaselineDigest", "localDependencySubmittedDigest",
                        "localDependencySubmittedVersionId" }));

    // A sign-in of another user while the inspection runs: the skill verifier is the one wait there is.
    write_authored("skilled", { { "template-dependencies.json",
                                    R"({"schema_version":1,"dependencies":[{"id":"dep_skill_s","kind":"skill","display_name":"S"}]})" },
                                  { "dependencies/dep_skill_s/SKILL.md", "# S\n" } });
    // The verifier itself succeeds, and just the user changes while the company stays the same.
    // The refusal below can therefore come from nothing but the identity check made after
    // verification.
    broker::SkillVerifier const switching = [](fs::path const&, std::string const&, std::string const&,
                                                std::vector<std::string> const&) -> std::expected<void, std::string> {
        sign_in(2, "u2", COMPANY);
        return {};
    };
    auto const switched = broker::template_package_broker_inspect_local_copy("skilled", true, COPY_ACCEPT_CONNECTOR, switching);
    EXPECT_EQ(outcome_text(switched), "template.package.maintenance_recovery_required");
}

} // namespace local_copy_test
