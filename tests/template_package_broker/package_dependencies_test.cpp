// Dependency manifests checked against their trees: in a verified package (skill counts, skill folder entries,
// connector snapshots, the verifiers' verdicts), in a tree on disk, and the collection of a folder's file records.
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/package/package_files.h"
#include "template_package_broker/package/package_verification.h"

#include "support/file_text.h"
#include "support/package_corpus.h"
#include "support/temp_dir.h"
#include "template_package_broker/foundation/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace package_dependencies_test {

namespace broker = template_package_broker;
using Files = std::map<std::string, std::string>;

constexpr auto MANIFEST_INVALID = "template.package.manifest_invalid";
// Expected for snapshots that are intact but not acceptable: with configuration in them, of
// another schema, or with a byte-order mark.
constexpr auto REGENERATE = "template.package.regenerate_required";
// Schema 1 with an empty config is what the checks accept; the spacing may differ.
constexpr auto EMPTY_SNAPSHOT = R"({"schema_version":1,"config":{}})";

// The smallest valid skill entry. It has no digest or snapshot fields, since a connector field on
// a skill makes the manifest invalid.
nlohmann::json skill_entry(std::string const& id)
{
    return { { "id", id }, { "kind", "skill" }, { "display_name", "Skill " + id } };
}

// The package digest is that of the literal text "package", which connector_files and tree_with
// write as the connector's file, so the three must change together. The snapshot digest is taken
// from the text passed in, and a row can list a false digest by passing other text than it writes.
nlohmann::json connector_entry(std::string const& id, std::string const& snapshot)
{
    return { { "id", id }, { "kind", "connector" }, { "display_name", "Connector" },
        { "package_digest", broker::sha256_digest("package") },
        { "config_snapshot_path", "dependencies/" + id + "/config.snapshot.json" },
        { "config_snapshot_digest", broker::sha256_digest(snapshot) } };
}

// A template whose dependency manifest lists the entries, with the files given.
Files template_with(nlohmann::json entries, Files files)
{
    // Works on its own copy of the map and replaces these two paths, so the caller's files stay as
    // they were.
    files["TEMPLATE.md"] = test_support::demo_template_md();
    files["template-dependencies.json"] = nlohmann::json { { "schema_version", 1 }, { "dependencies", entries } }.dump();
    return files;
}

Files connector_files(std::string const& id, std::string const& snapshot)
{
    return template_with(nlohmann::json::array({ connector_entry(id, snapshot) }),
        { { "dependencies/" + id + "/package.kelvo-connector", "package" },
            { "dependencies/" + id + "/config.snapshot.json", snapshot } });
}

// One archive and the verdict expected for it. The verifier results default to success, so a row
// names them just to force a refusal.
struct VerdictRow {
    char const* name;
    Files files;
    std::string expected; // empty: verifies
    std::expected<void, std::string> connector = {};
    std::expected<void, std::string> skill = {};
    // Proof digests by skill identifier; when empty, the test passes a null pointer and no map.
    broker::SkillProofs proofs = {};
    std::vector<std::string> folders = {}; // folder entries added to the archive
};

std::vector<VerdictRow> verdict_rows()
{
    // None of the 51 skills has a SKILL.md, which would itself be refused, so the expected code
    // also shows that the count is checked before the folders.
    nlohmann::json fifty_one = nlohmann::json::array();
    for (int i = 0; i < 51; ++i)
        fifty_one.push_back(skill_entry("dep_skill_s" + std::to_string(i)));
    // Folder entries count like files, and cost no file writes.
    auto const big = template_with(nlohmann::json::array({ skill_entry("dep_skill_big") }),
        { { "dependencies/dep_skill_big/SKILL.md", "# Big\n" } });
    // 500 folder entries and the one SKILL.md make 501, one over the limit for a skill without a
    // proof.
    std::vector<std::string> crowd;
    for (int i = 0; i < 500; ++i)
        crowd.push_back("dependencies/dep_skill_big/d" + std::to_string(i) + "/");
    auto const one_skill = template_with(nlohmann::json::array({ skill_entry("dep_skill_a") }),
        { { "dependencies/dep_skill_a/SKILL.md", "# A\n" }, { "dependencies/dep_skill_a/docs/b.md", "b" } });
    // Dropping the first folder entry leaves 499 and SKILL.md, exactly the 500 allowed. The valid
    // proof hashes a file list written by hand, in which 6 is the size of "# Big\n". A stale proof
    // is refused as a digest mismatch and does not fall back to the ordinary limit. The structured
    // error is compared as text, so its key order counts.
    return {
        { "51 skills", template_with(fifty_one, {}), "template.package.skill_count_exceeded:51:50" },
        { "a skill folder of 501 entries", big,
            R"({"code":"agent-core.template_dependencies.skill_resources_invalid","details":{"actual":501,)"
            R"("displayName":"Skill dep_skill_big","limit":500,"object":"entryCount"},"message":)"
            R"("agent-core.template_dependencies.skill_resources_invalid:entryCount:501:500"})",
            {}, {}, {}, crowd },
        // The proof is the digest of the skill's one file, so the larger entry limit of a proven skill applies.
        { "the same folder with a proof", big, "", {}, {},
            { { "dep_skill_big",
                broker::sha256_digest(R"([{"path":"SKILL.md","size":6,"sha256":")" + broker::sha256_digest("# Big\n")
                    + R"("}])") } },
            crowd },
        { "the same folder with a stale proof", big, "template.package.digest_mismatch", {}, {},
            { { "dep_skill_big", broker::sha256_digest("x") } }, crowd },
        { "500 entries", big, "", {}, {}, {}, std::vector<std::string>(crowd.begin() + 1, crowd.end()) },
        { "a skill the verifier refuses", one_skill, "skill refused", {}, std::unexpected("skill refused") },
        { "an honest skill", one_skill, "" },
        { "an honest connector", connector_files("dep_connector_c", EMPTY_SNAPSHOT), "" },
        { "a connector the verifier refuses", connector_files("dep_connector_c", EMPTY_SNAPSHOT), "refused",
            std::unexpected("refused") },
        { "a snapshot carrying configuration",
            connector_files("dep_connector_c", R"({"schema_version":1,"config":{"token":"t"}})"), REGENERATE },
    };
}

TEST(PackageDependencies, VerifiedPackagesCarryTheirDependencyVerdicts)
{
    for (auto const& row : verdict_rows()) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, so the staging path does not exist when verification starts.
        test_support::TempDir dir("kelvo-deps");
        auto entries = test_support::package_entries(row.files);
        // Added after package_entries has run on the files alone. The name ends in a slash and
        // there are no bytes, which is how a zip records a folder.
        for (auto const& folder : row.folders)
            entries.push_back({ folder, "" });
        test_support::write_bytes(dir / "p.zip", test_support::build_zip(entries));
        broker::package::limits::PackageLimits limits;
        // The pointer leads into the row, which outlives the call below.
        limits.skill_proofs = row.proofs.empty() ? nullptr : &row.proofs;
        // The verifiers ignore their arguments and hand back the row's verdict, so a refusal has
        // to travel unchanged through the verification.
        auto const verified = broker::verify_and_extract(dir / "p.zip", dir / "staging", limits,
            [&](auto const&, auto const&) { return row.connector; },
            [&](auto const&, auto const&, auto const&, auto const&) { return row.skill; });
        if (row.expected.empty()) {
            EXPECT_TRUE(verified) << verified.error();
            continue;
        }
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), row.expected);
        // A refusal must leave no extracted files, even when it comes from a dependency check.
        EXPECT_FALSE(std::filesystem::exists(dir / "staging"));
    }
}

// One dependency list checked against a tree on disk and its file map. The two agree unless
// on_disk_instead replaces bytes afterwards.
struct ManifestRow {
    char const* name;
    nlohmann::json entries;
    Files tree;                   // written under the root and listed in the file map
    std::string expected;         // empty: passes
    Files on_disk_instead = {};   // bytes written in place of the listed ones
};

std::vector<ManifestRow> manifest_rows()
{
    std::string const id = "dep_connector_c";
    auto const snapshot_at = "dependencies/" + id + "/config.snapshot.json";
    // Writes the snapshot it is given beside a fixed connector package; paired with an entry made
    // from other text, it yields a listed digest that does not fit.
    auto const tree_with = [&](std::string const& snapshot) {
        return Files { { "dependencies/" + id + "/package.kelvo-connector", "package" }, { snapshot_at, snapshot } };
    };
    auto const connector_tree = tree_with(EMPTY_SNAPSHOT);
    auto const connector = [&](std::string const& snapshot) { return nlohmann::json::array({ connector_entry(id, snapshot) }); };
    auto upper = connector(EMPTY_SNAPSHOT);
    // A reference into the JSON, so the transform below changes the entry in place.
    auto& digest = upper[0]["package_digest"].get_ref<std::string&>();
    // Starts 7 characters in, past "sha256:", so the prefix stays valid and the case of the hex
    // digits is the one thing wrong.
    std::transform(digest.begin() + 7, digest.end(), digest.begin() + 7, ::toupper);
    auto with_field = nlohmann::json::array({ skill_entry("dep_skill_a") });
    // The digest is well formed; what makes the entry invalid is that a skill carries it at all.
    with_field[0]["package_digest"] = broker::sha256_digest("x");
    auto twice = nlohmann::json::array({ skill_entry("dep_skill_a"), skill_entry("dep_skill_a") });
    auto blank = nlohmann::json::array({ skill_entry("dep_skill_a") });
    // A space and a tab: the name is not empty, yet it has nothing to show.
    blank[0]["display_name"] = " \t";
    auto capital = nlohmann::json::array({ skill_entry("dep_skill_a") });
    capital[0]["kind"] = "Skill";
    Files const skill_tree { { "dependencies/dep_skill_a/SKILL.md", "# A\n" } };
    // The same JSON as EMPTY_SNAPSHOT with other whitespace. It must pass because the content is
    // judged after parsing, while the listed digest still covers these exact bytes.
    auto const spaced = std::string(" \n") + R"({ "schema_version" : 1, "config" : { } })" + "\n";
    // The size rows sit one byte past their limits: 1,048,577 is 1 MiB plus 1 and 65,537 is 64 KiB
    // plus 1. The oversized snapshot is all spaces and no JSON, yet it gets the size code, so size
    // is checked before parsing. The last two rows differ in where the mismatch lies: entry
    // against file map makes the manifest invalid, file map against disk is a digest mismatch.
    return {
        { "a repeated identifier", twice, skill_tree, MANIFEST_INVALID },
        { "a kind in another case", capital, skill_tree, MANIFEST_INVALID },
        { "a blank display name", blank, skill_tree, MANIFEST_INVALID },
        { "a skill with a connector field", with_field, skill_tree, MANIFEST_INVALID },
        { "a skill without SKILL.md", nlohmann::json::array({ skill_entry("dep_skill_a") }), {}, MANIFEST_INVALID },
        { "SKILL.md that is not UTF-8", nlohmann::json::array({ skill_entry("dep_skill_a") }),
            { { "dependencies/dep_skill_a/SKILL.md", "\xff" } }, MANIFEST_INVALID },
        { "SKILL.md of 1048577 bytes", nlohmann::json::array({ skill_entry("dep_skill_a") }),
            { { "dependencies/dep_skill_a/SKILL.md", std::string(1'048'577, 'a') } },
            R"({"code":"agent-core.template_dependencies.skill_resources_invalid","details":{"actual":1048577,)"
            R"("displayName":"Skill dep_skill_a","limit":1048576,"object":"skillBytes"},"message":)"
            R"("agent-core.template_dependencies.skill_resources_invalid:skillBytes:1048577:1048576"})" },
        { "an upper-case package digest", upper, connector_tree, MANIFEST_INVALID },
        { "a snapshot in any spacing", connector(spaced), tree_with(spaced), "" },
        { "a snapshot of 65537 bytes", connector(std::string(65'537, ' ')), tree_with(std::string(65'537, ' ')),
            "template.package.file_too_large" },
        { "a snapshot with a byte-order mark", connector("\xEF\xBB\xBF{}"), tree_with("\xEF\xBB\xBF{}"), REGENERATE },
        { "a snapshot of schema 2", connector(R"({"schema_version":2,"config":{}})"),
            tree_with(R"({"schema_version":2,"config":{}})"), REGENERATE },
        { "a snapshot listed with another digest", connector(R"({"schema_version":1,"config":{} })"), connector_tree,
            MANIFEST_INVALID },
        { "snapshot bytes unlike the listed ones", connector(EMPTY_SNAPSHOT), connector_tree,
            "template.package.digest_mismatch", { { snapshot_at, R"({"schema_version":1,"config":{} })" } } },
    };
}

TEST(PackageDependencies, ChecksEachEntryAgainstTheTree)
{
    for (auto const& row : manifest_rows()) {
        SCOPED_TRACE(row.name);
        test_support::TempDir root("kelvo-tree");
        broker::PackageFileMap files;
        for (auto const& [path, bytes] : row.tree) {
            test_support::write_file(root / path, bytes);
            // Size and digest come from the bytes just written, so the map describes the tree
            // truthfully at this point.
            files[path] = { .path = path, .size = bytes.size(), .sha256 = broker::sha256_digest(bytes) };
        }
        // Runs after the map is filled, so the records keep the old size and digest. In the one
        // row that uses it, the snapshot on disk is 33 bytes where the map says 32.
        for (auto const& [path, bytes] : row.on_disk_instead)
            test_support::write_file(root / path, bytes);
        // Passed as text and neither written to the tree nor entered in the map.
        auto const manifest = nlohmann::json { { "schema_version", 1 }, { "dependencies", row.entries } }.dump();
        // Both verifiers accept, so an error here comes from the manifest check itself.
        auto const checked = broker::validate_dependency_manifest(manifest, files, root.path(),
            [](auto const&, auto const&) -> std::expected<void, std::string> { return {}; },
            [](auto const&, auto const&, auto const&, auto const&) -> std::expected<void, std::string> { return {}; });
        if (row.expected.empty())
            EXPECT_TRUE(checked) << checked.error();
        else
            EXPECT_EQ(checked ? std::string("passed") : checked.error(), row.expected);
    }
}

TEST(PackageDependencies, LocalFoldersAndTheirFileRecords)
{
    auto const pass_connector = [](auto const&, auto const&) -> std::expected<void, std::string> { return {}; };
    auto const pass_skill = [](auto const&, auto const&, auto const&, auto const&) -> std::expected<void, std::string> { return {}; };
    test_support::TempDir root("kelvo-local");
    test_support::write_file(root / "TEMPLATE.md", "# T\n");
    // With no template-dependencies.json in the folder yet, the answer is an invalid manifest.
    EXPECT_EQ(broker::validate_local_dependencies(root.path(), pass_connector, pass_skill).error(), MANIFEST_INVALID);
    test_support::write_file(root / "template-dependencies.json", test_support::EMPTY_DEPENDENCIES);
    // Two files of the same name, one at the root and one below it, for the collection further
    // down.
    test_support::write_file(root / "manifest.json", "{}");
    test_support::write_file(root / "docs" / "manifest.json", "{}");
    EXPECT_TRUE(broker::validate_local_dependencies(root.path(), pass_connector, pass_skill));

    std::vector<broker::TemplatePackageFile> records;
    ASSERT_TRUE(broker::collect_package_files_inner(root.path(), root.path(), records, broker::ImportRecordHashing::Unbounded));
    std::set<std::string> paths;
    for (auto const& record : records)
        paths.insert(record.path);
    // The manifest.json at the root is left out and docs/manifest.json is kept, so the exclusion
    // goes by the whole relative path and not by the file name.
    EXPECT_EQ(paths, (std::set<std::string> { "TEMPLATE.md", "docs/manifest.json", "template-dependencies.json" }));

    // The dependencies passed a moment ago, so the marker alone causes this refusal. Each obstacle
    // is removed before the next is planted, and the next code can then come from that one alone.
    test_support::write_file(root / ".template-authoring-transaction.json", "{}");
    EXPECT_EQ(broker::validate_local_dependencies(root.path(), pass_connector, pass_skill).error(),
        "template.package.authoring_recovery_required");
    std::filesystem::remove(root / ".template-authoring-transaction.json");

    // The link points to a folder, which a walk that followed links would enter; it has to be
    // refused as a link.
    std::filesystem::create_directory_symlink("/tmp", root / "docs" / "link");
    // The collection appends to the vector, so it is emptied before each new call.
    records.clear();
    EXPECT_EQ(broker::collect_package_files_inner(root.path(), root.path(), records, broker::ImportRecordHashing::Unbounded)
                  .error(),
        "template.package.symlink_forbidden");
    std::filesystem::remove(root / "docs" / "link");

    // Opening a FIFO for reading normally blocks until a writer appears, so the walk has to
    // recognise it by type or this test would hang.
    ASSERT_EQ(::mkfifo((root / "docs" / "pipe").c_str(), 0600), 0);
    records.clear();
    EXPECT_EQ(broker::collect_package_files_inner(root.path(), root.path(), records, broker::ImportRecordHashing::Unbounded)
                  .error(),
        "template.package.non_regular_file");
    std::filesystem::remove(root / "docs" / "pipe");

    // Sparse, so the 150 MiB cost no disk; one byte past the bound is refused with the plain code.
    std::filesystem::resize_file((test_support::write_file(root / "big.bin", ""), root / "big.bin"), 157'286'401);
    records.clear();
    EXPECT_EQ(broker::collect_package_files_inner(root.path(), root.path(), records, broker::ImportRecordHashing::Unbounded)
                  .error(),
        "template.package.file_too_large");
}

// A tree of 30 folders, each with files and a folder below: its folders are read on several threads.
static std::vector<broker::TemplatePackageFile> write_wide_tree(std::filesystem::path const& root)
{
    // 30 folders, two levels and 4 files give 240 records, which double as the expected result.
    std::vector<broker::TemplatePackageFile> expected;
    for (int folder = 0; folder < 30; ++folder) {
        for (auto const* below : { "", "/inner" }) {
            for (int file = 0; file < 4; ++file) {
                auto const path = "f" + std::to_string(folder) + below + "/n" + std::to_string(file) + ".md";
                // The bytes start with the file's own path, so no two files share a digest and a
                // record mixed up between threads would show. The length varies as well:
                // f17/inner/n2.md holds its 15 path characters and 17 * 7 + 2 = 121 x, 136 bytes
                // in all.
                auto const bytes = path + std::string(static_cast<std::size_t>(folder * 7 + file), 'x');
                test_support::write_file(root / path, bytes);
                expected.push_back({ .path = path, .size = bytes.size(), .sha256 = broker::sha256_digest(bytes) });
            }
        }
    }
    // Sorted as text and not by number, so f10 comes before f2, and f1/inner/n0.md before
    // f1/n0.md.
    std::ranges::sort(expected, {}, &broker::TemplatePackageFile::path);
    return expected;
}

TEST(PackageDependencies, AWideTreeGivesEveryRecordSortedOrItsOneFault)
{
    test_support::TempDir root("kelvo-wide");
    auto const expected = write_wide_tree(root.path());
    // "kept" would sort after the paths that begin with f. It must still be first afterwards,
    // which shows that the caller's own records are left out of the sorting.
    std::vector<broker::TemplatePackageFile> records { { .path = "kept", .size = 0, .sha256 = "" } };
    ASSERT_TRUE(broker::collect_package_files_inner(root.path(), root.path(), records, broker::ImportRecordHashing::Unbounded));
    ASSERT_EQ(records.size(), expected.size() + 1); // appended after what the caller had
    // Brings the indexes of both lists into line; the size check above keeps the loop within
    // bounds.
    records.erase(records.begin());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].path, expected[i].path);
        EXPECT_EQ(records[i].size, expected[i].size);
        EXPECT_EQ(records[i].sha256, expected[i].sha256);
    }

    // plant puts one obstacle into the folder it is given, and error is the code the whole walk
    // must then answer.
    struct Fault {
        char const* name;
        std::function<void(std::filesystem::path const&)> plant;
        std::string error;
    };
    std::vector<Fault> const faults {
        { "a link deep in one folder", [](auto const& at) { std::filesystem::create_symlink(at / "n0.md", at / "link"); },
            "template.package.symlink_forbidden" },
        { "a FIFO deep in one folder", [](auto const& at) { ASSERT_EQ(::mkfifo((at / "pipe").c_str(), 0600), 0); },
            "template.package.non_regular_file" },
    };
    for (auto const& fault : faults) {
        SCOPED_TRACE(fault.name);
        // A lower folder in the middle of the tree, so the fault arises while other folders still
        // have good records to offer.
        auto const at = root / "f17" / "inner";
        fault.plant(at);
        records.clear();
        auto const collected = broker::collect_package_files_inner(root.path(), root.path(), records, broker::ImportRecordHashing::Unbounded);
        EXPECT_EQ(collected ? std::string("collected") : collected.error(), fault.error);
        EXPECT_TRUE(records.empty()); // nothing of a failed walk
        // Both names are removed whichever was planted: remove() on a path that does not exist
        // returns false and does not throw.
        std::filesystem::remove(at / "link");
        std::filesystem::remove(at / "pipe");
    }
}

TEST(PackageDependencies, SkillProofsComeFromWellFormedListElementsOnly)
{
    // Two good elements for the same skill surround the malformed ones: no digest, a number as
    // digest, a bare string and a bare number.
    auto const list = nlohmann::json::parse(R"([{"dependencyId":"dep_skill_a","existingPackageDigest":"sha256:1"},
        {"dependencyId":"dep_skill_b"}, {"dependencyId":"dep_skill_c","existingPackageDigest":7}, "x", 3,
        {"dependencyId":"dep_skill_a","existingPackageDigest":"sha256:2"}])");
    // Malformed elements are skipped without spoiling the rest, and for a repeated identifier the
    // later digest wins, here sha256:2.
    EXPECT_EQ(broker::skill_proofs_from_list(list), (broker::SkillProofs { { "dep_skill_a", "sha256:2" } }));
    // Something other than a list gives no proofs and no exception.
    EXPECT_TRUE(broker::skill_proofs_from_list(nlohmann::json::object()).empty());
}

} // namespace package_dependencies_test
