// The import baseline on real folders: capture and its refusals, the proof against the digest and the instance
// identifier, the portable tree digest, the comparison with the current tree, and the carrying and listing of the
// three import artifacts.
#include "import_fixture.h"
#include "support/package_corpus.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/import_baseline/import_artifacts.h"
#include "template_package_broker/import_baseline/import_baseline.h"
#include "template_package_broker/import_transaction/import_source.h"
#include "template_package_broker/import_transaction/import_receipt.h"

namespace {

using import_fixture::file_bytes;
using import_fixture::outcome;
using import_fixture::write_bytes;
namespace fs = std::filesystem;
namespace baselines = template_package_broker::import_baseline;
namespace imports = template_package_broker::import_transaction;

constexpr char const* INSTANCE = "tinst_0123456789abcdef0123456789abcdef";
constexpr char const* TEMPLATE_ID = "template-0123456789abcdef0123456789abcdef";

// A template folder as an import leaves it: portable files, the instance descriptor, and (by prove()) the three
// artifacts.
class BaselineTest : public ::testing::Test {
protected:
    // CaptureRefusals calls this again after deleting the folder, so it has to build everything
    // from nothing; create_directories also makes the template folder above attachments.
    void SetUp() override
    {
        fs::create_directories(m_folder / "attachments");
        write_bytes(m_folder / "TEMPLATE.md", test_support::demo_template_md());
        write_bytes(m_folder / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
        write_bytes(m_folder / "attachments" / "a.txt", "alpha");
        // Present so that the tests can show that a file outside the portable set affects neither
        // the capture nor the digest nor the comparison.
        write_bytes(m_folder / "notes.txt", "not portable");
        write_bytes(m_folder / "template-instance.json",
            std::string(R"({"schema_version":1,"template_instance_id":")") + INSTANCE + R"(","created_at":1})");
    }

    // Writes the baseline, the receipt and the source record, as the commit does; the digest of the baseline.
    std::string prove(fs::path const& folder, std::string const& template_id = TEMPLATE_ID)
    {
        // Capture comes first because the receipt below must carry the digest of this very
        // baseline. EXPECT is used since a fatal ASSERT cannot stand in a function that returns a
        // value.
        auto captured = baselines::capture_baseline(folder, INSTANCE);
        EXPECT_TRUE(captured) << captured.error();
        write_bytes(folder / ".template-import-baseline.json", *baselines::canonical_bytes(baselines::baseline_json(captured->baseline)));
        // The receipt ties the template identifier, the instance and the baseline digest together;
        // a test that passes another template identifier later makes this tie fail.
        imports::ImportReceipt const receipt { "import_0123456789abcdef0123456789abcdef", template_id, INSTANCE, 1, 1,
            captured->digest };
        write_bytes(folder / "template-import-receipt.json", *baselines::canonical_bytes(imports::receipt_json(receipt)));
        // Sixty-four lower-case hex digits have the form of a SHA-256, which is the form that the
        // carrying accepts.
        EXPECT_TRUE(template_package_broker::record_import_source(folder, std::string(64, 'b')));
        return captured->digest;
    }

    test_support::TempDir m_dir { "kelvo-baseline" };
    // Initialised from m_dir, so it must stay declared after it: members are built in declaration
    // order.
    fs::path m_folder = m_dir.path() / "template";
};

TEST_F(BaselineTest, CapturesThePortableFilesOnlyAndTheSameTreeTwiceAlike)
{
    // The message after ASSERT_TRUE is evaluated only on failure, so error() is not called on a
    // result that holds a value.
    auto captured = baselines::capture_baseline(m_folder, INSTANCE);
    ASSERT_TRUE(captured) << captured.error();
    std::vector<std::string> paths;
    for (auto const& file : captured->baseline.files)
        paths.push_back(file.path);
    // The order is by byte value, not alphabetical without regard to case: upper-case T sorts
    // before a, and a before t. The instance descriptor and notes.txt are on disk but absent here.
    EXPECT_EQ(paths, (std::vector<std::string> { "TEMPLATE.md", "attachments/a.txt", "template-dependencies.json" }));
    EXPECT_EQ(captured->baseline.template_markdown, test_support::demo_template_md());
    EXPECT_FALSE(captured->baseline.workflow_markdown);
    EXPECT_EQ(captured->digest, baselines::capture_baseline(m_folder, INSTANCE)->digest);

    // Taken before prove() adds the three artifacts, so the equality below shows that neither they
    // nor the edited notes.txt enter the digest. An added attachment does.
    auto const digest = baselines::portable_tree_digest(m_folder);
    ASSERT_TRUE(digest) << digest.error();
    prove(m_folder);
    write_bytes(m_folder / "notes.txt", "changed, still not portable");
    EXPECT_EQ(baselines::portable_tree_digest(m_folder), digest);
    write_bytes(m_folder / "attachments" / "b.txt", "beta");
    EXPECT_NE(baselines::portable_tree_digest(m_folder), digest);
}

TEST_F(BaselineTest, AProvenDigestStandsInOnlyForAPlainFileOfTheProvenSize)
{
    // Well formed but not the hash of any test file here, so finding it in the baseline shows that
    // the given digest was taken over instead of one computed from the bytes.
    std::string const stand_in = "sha256:" + std::string(64, 'c');
    auto const template_size = test_support::demo_template_md().size();
    struct Row {
        char const* path;
        std::uint64_t size;
        std::string digest;
        bool taken;
    };
    // The attachment holds "alpha", five bytes, so a claimed size of 5 is accepted and 6 is not.
    // The third row has the right size but a digest that is too short. TEMPLATE.md is refused even
    // with matching size and a well-formed digest.
    Row const rows[] = {
        { "attachments/a.txt", 5, stand_in, true },
        { "attachments/a.txt", 6, stand_in, false }, // the file changed since it was proven
        { "attachments/a.txt", 5, "sha256:beef", false },
        { "TEMPLATE.md", template_size, stand_in, false }, // the markdown texts are rewritten after verification
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.size));
        // One entry, keyed by the path and repeating that path in its value.
        baselines::ProvenDigests const proven { { row.path, { row.path, row.digest, row.size } } };
        auto captured = baselines::capture_baseline(m_folder, INSTANCE, &proven);
        ASSERT_TRUE(captured) << captured.error();
        auto const file = std::find_if(captured->baseline.files.begin(), captured->baseline.files.end(),
            [&](auto const& entry) { return entry.path == row.path; });
        ASSERT_NE(file, captured->baseline.files.end());
        // Compares two booleans, so one line covers both the rows that take the digest and those
        // that must not.
        EXPECT_EQ(file->sha256 == stand_in, row.taken);
        // A digest that is not taken causes no error: the capture falls back to hashing the file's
        // real bytes.
        if (!row.taken) {
            EXPECT_EQ(file->sha256, template_package_broker::sha256_digest(file_bytes(m_folder / row.path)));
        }
    }
}

TEST_F(BaselineTest, CaptureRefusals)
{
    struct Row {
        char const* name;
        std::function<void(fs::path const&)> damage;
        std::string instance;
        std::string expected;
    };
    // The codes separate kinds of trouble: a missing dependency manifest asks for recovery, one
    // with the wrong schema version is an invalid manifest, and a bad instance identifier or
    // missing or unreadable markdown makes the baseline invalid. The first two rows damage
    // nothing, so the identifier alone causes the refusal.
    std::vector<Row> const rows = {
        { "an instance id with a dot", [](fs::path const&) {}, "tinst.x", "template.package.import_baseline_invalid" },
        { "an instance id of 129 bytes", [](fs::path const&) {}, std::string(129, 'a'),
            "template.package.import_baseline_invalid" },
        { "no dependency manifest", [](fs::path const& f) { fs::remove(f / "template-dependencies.json"); }, INSTANCE,
            "template.package.import_recovery_required" },
        { "a manifest of schema 2",
            [](fs::path const& f) { write_bytes(f / "template-dependencies.json", R"({"schema_version":2,"dependencies":[]})"); },
            INSTANCE, "template.package.manifest_invalid" },
        { "neither markdown file", [](fs::path const& f) { fs::remove(f / "TEMPLATE.md"); }, INSTANCE,
            "template.package.import_baseline_invalid" },
        { "markdown that is not UTF-8", [](fs::path const& f) { write_bytes(f / "TEMPLATE.md", "\xff"); }, INSTANCE,
            "template.package.import_baseline_invalid" },
        { "a link named attachments",
            [](fs::path const& f) {
                // The real folder has to go first, because a link cannot be created where a path
                // already exists. The link points at the template folder itself, so following it
                // would lead back into the same tree.
                fs::remove_all(f / "attachments");
                fs::create_directory_symlink(f, f / "attachments");
            },
            INSTANCE, "template.package.symlink_forbidden" },
        { "a folder name that is not UTF-8 below attachments",
            [](fs::path const& f) {
                // The byte 0xFF cannot occur in UTF-8. Here the bad name is a folder's, while the
                // file inside it is ordinary, so folder names must be checked too.
                fs::create_directories(f / "attachments" / "\xff");
                write_bytes(f / "attachments" / "\xff" / "a.txt", "alpha");
            },
            INSTANCE, "template.package.path_invalid" },
        { "a file seventeen folders deep",
            [](fs::path const& f) {
                auto deep = f / "attachments";
                // attachments is the first folder and the loop adds sixteen more, which makes
                // seventeen above a.txt.
                for (int level = 0; level < 16; ++level)
                    deep /= "d";
                fs::create_directories(deep);
                write_bytes(deep / "a.txt", "alpha");
            },
            INSTANCE, "template.package.path_depth_exceeded" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh folder, otherwise the damage of one row would decide the
        // outcome of the next.
        fs::remove_all(m_folder);
        SetUp();
        row.damage(m_folder);
        // A refusal's details after the ":" are the limit's own report.
        auto const result = outcome(baselines::capture_baseline(m_folder, row.instance));
        // Without a colon, find gives npos and substr keeps the whole text, so codes with and
        // without details compare alike.
        EXPECT_EQ(result.substr(0, result.find(':')), row.expected);
    }
    // A link that is not portable is no part of the template and is passed by.
    fs::remove_all(m_folder);
    SetUp();
    // The same kind of link that is refused under the name attachments does no harm to the capture
    // here, since the path lies outside the portable set.
    fs::create_directory_symlink(m_dir.path(), m_folder / "elsewhere");
    EXPECT_EQ(outcome(baselines::capture_baseline(m_folder, INSTANCE)), "ok");
}

// The digest is checked against the canonical form of the parsed record, so re-indenting it by
// four spaces passes while a change of one letter in its content does not.
TEST_F(BaselineTest, VerificationProvesTheRecordNotItsSpelling)
{
    auto const digest = prove(m_folder);
    auto const stored = file_bytes(m_folder / ".template-import-baseline.json");
    auto changed_character = stored;
    // Both texts are nine characters long and the record stays valid JSON, so only the content
    // differs. The demo template must contain "Say hello", as replace throws when find gives npos.
    changed_character.replace(changed_character.find("Say hello"), 9, "Say hellO");
    auto with_extra = Json::parse(stored);
    with_extra["extra"] = 1;
    auto out_of_order = Json::parse(stored);
    // Swaps the first two of the three files. Its row below passes a digest computed from the
    // swapped record, so the digest matches and the refusal must come from the path order.
    std::swap(out_of_order["files"][0], out_of_order["files"][1]);
    std::string upper = digest;
    // Starts at 7 to skip the prefix "sha256:", leaving only the hex digits in upper case. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    for (std::size_t i = 7; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    struct Row {
        char const* name;
        std::string bytes;
        std::string digest;
        std::string instance;
        std::string expected;
    };
    // The last row has the stored bytes and the right digest but names another instance: the
    // instance must match as well.
    std::vector<Row> const rows = {
        { "as written", stored, digest, INSTANCE, "ok" },
        { "re-indented", Json::parse(stored).dump(4), digest, INSTANCE, "ok" },
        { "one character changed", changed_character, digest, INSTANCE, "template.package.import_baseline_invalid" },
        { "an extra key", with_extra.dump(), digest, INSTANCE, "template.package.import_baseline_invalid" },
        { "paths out of order", out_of_order.dump(), template_package_broker::sha256_digest(*baselines::canonical_bytes(out_of_order)), INSTANCE,
            "template.package.import_baseline_invalid" },
        { "an upper-case digest", stored, upper, INSTANCE, "template.package.import_baseline_invalid" },
        { "another instance", stored, digest, "tinst_other", "template.package.import_baseline_invalid" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        write_bytes(m_folder / ".template-import-baseline.json", row.bytes);
        EXPECT_EQ(outcome(baselines::verify_baseline(m_folder, row.instance, row.digest)), row.expected);
    }
    // A missing record gives a different code from a record that fails its check, so callers can
    // tell the two apart.
    fs::remove(m_folder / ".template-import-baseline.json");
    EXPECT_EQ(outcome(baselines::verify_baseline(m_folder, INSTANCE, digest)), "template.package.import_recovery_required");
}

TEST_F(BaselineTest, ComparisonReportsEditedAddedAndDeletedPortableFilesOnly)
{
    // The comparison starts from the proven record, so the baseline must be written first and its
    // digest kept for the calls below.
    auto const digest = prove(m_folder);
    auto unchanged = baselines::compare_baseline(m_folder, INSTANCE, digest);
    ASSERT_TRUE(unchanged) << unchanged.error();
    EXPECT_TRUE(unchanged->changed_files.empty() && unchanged->added_files.empty() && unchanged->deleted_files.empty());
    EXPECT_EQ(unchanged->current_template_markdown, unchanged->initial_template_markdown);
    EXPECT_EQ(unchanged->initial_dependency_manifest, Json::parse(R"({"schema_version":1,"dependencies":[]})"));

    write_bytes(m_folder / "TEMPLATE.md", test_support::demo_template_md() + "More.\n");
    // A rename is not recognised as such, although the content is the same: it appears as one
    // deleted and one added path.
    fs::rename(m_folder / "attachments" / "a.txt", m_folder / "attachments" / "renamed.txt");
    write_bytes(m_folder / "notes.txt", "edited but not portable");
    // Covers a new file in a folder outside the portable set, besides the edit of an existing file
    // there.
    fs::create_directories(m_folder / "scratch");
    write_bytes(m_folder / "scratch" / "new.txt", "not portable either");
    auto compared = baselines::compare_baseline(m_folder, INSTANCE, digest);
    ASSERT_TRUE(compared) << compared.error();
    auto const answer = baselines::baseline_comparison_json(*compared);
    EXPECT_EQ(answer["changedFiles"], OrderedJson::array({ "TEMPLATE.md" }));
    EXPECT_EQ(answer["addedFiles"], OrderedJson::array({ "attachments/renamed.txt" }));
    EXPECT_EQ(answer["deletedFiles"], OrderedJson::array({ "attachments/a.txt" }));
    EXPECT_EQ(answer["currentTemplateMarkdown"], test_support::demo_template_md() + "More.\n");
    // The template has no workflow file, and the answer says so with null.
    EXPECT_TRUE(answer["currentWorkflowMarkdown"].is_null());
    // Pins the order of the output: with keys sorted by name, addedFiles would come before
    // templateInstanceId.
    EXPECT_EQ(answer.begin().key(), "templateInstanceId");

    // A well-formed digest that is not the record's own gives an error instead of a comparison.
    EXPECT_EQ(outcome(baselines::compare_baseline(m_folder, INSTANCE, "sha256:" + std::string(64, '0'))),
        "template.package.import_baseline_invalid");
}

TEST_F(BaselineTest, ArtifactsAreCarriedAndListedOnlyWhenTheyProve)
{
    prove(m_folder);
    auto const target = m_dir.path() / "replacement";
    fs::create_directories(target);
    // An old source record lies in the target beforehand, so the byte comparison below shows that
    // carrying replaces it.
    write_bytes(target / "template-import-source.json", "stale");
    ASSERT_TRUE(baselines::preserve_import_artifacts(m_folder, target, TEMPLATE_ID, INSTANCE));
    EXPECT_EQ(file_bytes(target / "template-import-receipt.json"), file_bytes(m_folder / "template-import-receipt.json"));
    EXPECT_EQ(file_bytes(target / "template-import-source.json"), file_bytes(m_folder / "template-import-source.json"));
    // The list has a fixed order, source, receipt, baseline, which is not the sorted order of the
    // names.
    EXPECT_EQ(baselines::verified_import_artifact_paths(m_folder, TEMPLATE_ID, INSTANCE),
        (std::vector<std::string> { "template-import-source.json", "template-import-receipt.json",
            ".template-import-baseline.json" }));

    // Another template's receipt: nothing is carried, and the target's old artifacts are gone.
    EXPECT_EQ(outcome(baselines::preserve_import_artifacts(m_folder, target, "template-other", INSTANCE)), "ok");
    // This receipt was copied by the first call, so its absence shows the clearing. The outcome is
    // still "ok" for the carrying, whereas the listing reports the same mismatch as an error.
    EXPECT_FALSE(fs::exists(target / "template-import-receipt.json"));
    EXPECT_EQ(outcome(baselines::verified_import_artifact_paths(m_folder, "template-other", INSTANCE)),
        "template.package.import_baseline_invalid");

    // A folder where an artifact file belongs is refused under the same code as a link. It is
    // removed again below, or the later calls would meet it.
    fs::create_directory(target / "template-import-receipt.json");
    EXPECT_EQ(outcome(baselines::preserve_import_artifacts(m_folder, target, TEMPLATE_ID, INSTANCE)),
        "template.package.symlink_forbidden");

    // Source record digits: either case for the listing, lower case only for the carrying.
    fs::remove(target / "template-import-receipt.json");
    write_bytes(m_folder / "template-import-source.json", R"({"archive_sha256":")" + std::string(64, 'B') + R"(","schema_version":1})");
    EXPECT_EQ(outcome(baselines::verified_import_artifact_paths(m_folder, TEMPLATE_ID, INSTANCE)), "ok");
    EXPECT_EQ(outcome(baselines::preserve_import_artifacts(m_folder, target, TEMPLATE_ID, INSTANCE)),
        "template.package.import_baseline_invalid");
    // The digits are in the accepted lower case again, so the cause is the version: 1.0 is a
    // floating-point number in JSON parsing, and the integer 1 is required.
    write_bytes(m_folder / "template-import-source.json", R"({"archive_sha256":")" + std::string(64, 'b') + R"(","schema_version":1.0})");
    EXPECT_EQ(outcome(baselines::verified_import_artifact_paths(m_folder, TEMPLATE_ID, INSTANCE)),
        "template.package.import_baseline_invalid");

    fs::remove(m_folder / ".template-import-baseline.json");
    // Restores a valid source record, so that the missing baseline is the only thing wrong. A
    // receipt without its baseline asks for recovery.
    EXPECT_TRUE(template_package_broker::record_import_source(m_folder, std::string(64, 'b')));
    EXPECT_EQ(outcome(baselines::verified_import_artifact_paths(m_folder, TEMPLATE_ID, INSTANCE)),
        "template.package.import_recovery_required");
    // With receipt and baseline both gone, the source record alone is a valid state and is listed
    // by itself.
    fs::remove(m_folder / "template-import-receipt.json");
    EXPECT_EQ(baselines::verified_import_artifact_paths(m_folder, TEMPLATE_ID, INSTANCE),
        (std::vector<std::string> { "template-import-source.json" }));
}

} // namespace
