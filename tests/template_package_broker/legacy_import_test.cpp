// Legacy v1 packages: archives built at test time are staged into the v2 layout or refused with their codes, the
// unpacked template is inspected, and the importing user is written into its front matter.
#include "import_fixture.h"
#include "support/package_corpus.h"
#include "template_package_broker/legacy_import/front_matter.h"
#include "template_package_broker/legacy_import/legacy_import.h"

namespace {

using import_fixture::file_bytes;
using import_fixture::outcome;
using import_fixture::write_bytes;
using test_support::ZipEntrySpec;
namespace fs = std::filesystem;
namespace legacy = template_package_broker::legacy_import;

// The publisher line is there to be dropped in staging; the other lines must come through
// unchanged.
std::string const WORKFLOW = "---\ntitle: Packed\npublisher: X\nprompt: Do it\n---\n# Steps\nDo it.\n";

class LegacyImportTest : public ::testing::Test {
protected:
    // Removes the staging folder first, since staging refuses one that already exists. This lets a
    // test stage several archives in a row, each starting clean.
    std::expected<std::string, std::string> stage(test_support::ZipBytes const& archive)
    {
        fs::remove_all(m_staging);
        test_support::write_bytes(m_archive, archive);
        return legacy::stage_legacy_archive(m_archive, m_staging);
    }
    std::expected<std::string, std::string> stage(std::vector<ZipEntrySpec> const& entries)
    {
        return stage(test_support::build_zip(entries));
    }

    test_support::TempDir m_dir { "kelvo-legacy" };
    // Both paths are built from the temporary folder, so they must stay declared after it: members
    // are initialized in order of declaration.
    fs::path m_archive = m_dir.path() / "legacy.zip";
    fs::path m_staging = m_dir.path() / "verification";
};

TEST_F(LegacyImportTest, StagesANestedWorkflowAsAV2Tree)
{
    // The folder holding the instruction file becomes the root of the staged tree, so
    // Pack/attachments/a.txt lands in attachments/a.txt. Files beside that folder, and loose files
    // in it such as notes.txt, are left behind, and the instruction file takes the name
    // TEMPLATE.md.
    auto title = stage({ { "Pack/workflow.md", WORKFLOW }, { "Pack/attachments/a.txt", "alpha" }, { "other.txt", "x" },
        { "Pack/notes.txt", "left out" } });
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "Packed");
    EXPECT_EQ(file_bytes(m_staging / "TEMPLATE.md"), "---\ntitle: Packed\nprompt: Do it\n---\n# Steps\nDo it.\n");
    EXPECT_EQ(file_bytes(m_staging / "attachments" / "a.txt"), "alpha");
    EXPECT_EQ(file_bytes(m_staging / "template-dependencies.json"), R"({"schema_version":1,"dependencies":[]})");
    // The size confirms that the generated file is compact and has no newline at its end.
    EXPECT_EQ(file_bytes(m_staging / "template-dependencies.json").size(), 38u);
    EXPECT_FALSE(fs::exists(m_staging / "other.txt"));
    EXPECT_FALSE(fs::exists(m_staging / "notes.txt"));
    EXPECT_FALSE(fs::exists(m_staging / "workflow.md"));
}

TEST_F(LegacyImportTest, RefusesArchivesItCannotTrust)
{
    // Builds an archive whose second entry stores one byte and then overwrites its declared size
    // in both the local and the central header, so that the two still agree. With one compressed
    // byte the declared size is the ratio itself: 100 / 1 passes and 101 / 1 is refused.
    auto ratio = [](std::uint32_t uncompressed) {
        auto archive = test_support::build_zip({ { "TEMPLATE.md", WORKFLOW },
            { "other.txt", "x", { .method = zip::Method::Stored } } });
        test_support::patch_entry_u32(archive, 1, test_support::LOCAL_UNCOMPRESSED, test_support::CENTRAL_UNCOMPRESSED,
            uncompressed);
        return archive;
    };
    struct Row {
        char const* name;
        test_support::ZipBytes archive;
        std::string expected;
    };
    // Exactly one instruction file is accepted, at the root or one folder down. Names that differ
    // only in case count as the same file. A format 1 manifest is ignored while format 2 is
    // refused, and neither a dependencies folder nor a skill placeholder is accepted.
    std::vector<Row> const rows = {
        { "two root instruction files", test_support::build_zip({ { "TEMPLATE.md", WORKFLOW }, { "WORKFLOW.md", WORKFLOW } }),
            "template.package.manifest_invalid" },
        { "one instruction file in each of two folders",
            test_support::build_zip({ { "a/TEMPLATE.md", WORKFLOW }, { "b/TEMPLATE.md", WORKFLOW } }),
            "template.package.manifest_invalid" },
        { "an instruction file two folders deep", test_support::build_zip({ { "a/b/TEMPLATE.md", WORKFLOW } }),
            "template.package.manifest_invalid" },
        { "an entry 100 times its compressed size", ratio(100), "ok" },
        { "an entry 101 times its compressed size", ratio(101), "template.package.compression_ratio_exceeded" },
        { "a link entry",
            test_support::build_zip({ { "TEMPLATE.md", WORKFLOW }, { "attachments/l", "x", { .unix_mode = 0120777 } } }),
            "template.package.symlink_forbidden" },
        { "two names for one file", test_support::build_zip({ { "TEMPLATE.md", WORKFLOW }, { "template.MD", WORKFLOW } }),
            "template.package.duplicate_path" },
        { "a manifest of format 2",
            test_support::build_zip({ { "TEMPLATE.md", WORKFLOW }, { "manifest.json", R"({"format_version":2})" } }),
            "template.package.unsupported_version" },
        { "a manifest of format 1 is skipped",
            test_support::build_zip({ { "TEMPLATE.md", WORKFLOW }, { "manifest.json", R"({"format_version":1})" } }), "ok" },
        { "dependencies", test_support::build_zip({ { "TEMPLATE.md", WORKFLOW }, { "dependencies/x", "x" } }),
            "template.package.manifest_invalid" },
        { "a skill placeholder",
            test_support::build_zip({ { "TEMPLATE.md", WORKFLOW + "Use ${skill:dep_skill_a}.\n" } }),
            "template.package.manifest_invalid" },
        { "no title", test_support::build_zip({ { "TEMPLATE.md", "---\nprompt: p\n---\n" } }),
            "template.package.manifest_invalid" },
        { "not a ZIP", test_support::ZipBytes { 'n', 'o' }, "template.package.invalid_zip" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(stage(row.archive)), row.expected);
        // A refused archive must leave no staging folder behind. The check holds for each row by
        // itself because the helper clears the folder before staging.
        EXPECT_EQ(fs::exists(m_staging), row.expected == "ok");
    }
}

TEST_F(LegacyImportTest, LeavesAnExistingStagingFolderAlone)
{
    fs::create_directories(m_staging);
    write_bytes(m_staging / "mine.txt", "keep");
    test_support::write_bytes(m_archive, test_support::build_zip({ { "TEMPLATE.md", WORKFLOW } }));
    // Calls the function directly, because the fixture's helper would delete the very folder that
    // has to survive. The archive is a valid one, so the existing folder is the sole reason for
    // the refusal.
    EXPECT_EQ(outcome(legacy::stage_legacy_archive(m_archive, m_staging)), "template.package.stage_failed");
    EXPECT_EQ(file_bytes(m_staging / "mine.txt"), "keep");
}

TEST_F(LegacyImportTest, InspectionChecksTheListedAttachments)
{
    fs::create_directories(m_staging / "attachments");
    write_bytes(m_staging / "attachments" / "a.txt", "alpha");
    // The title is quoted with a space on either side, so the final check can show that it comes
    // back trimmed as "Listed".
    auto const with_list = [](std::string const& items) {
        return "---\ntitle: ' Listed '\nattachments:\n" + items + "---\n# Steps\nGo.\n";
    };
    struct Row {
        char const* name;
        std::string text;
        std::string expected;
    };
    // An item without a path is looked up by name in the attachments folder. A.TXT counts as a
    // second mention of a.txt and not as a missing file, so it gives path_invalid. The last row
    // has a title but no heading in its body, unlike the text of the helper.
    std::vector<Row> const rows = {
        { "a listed file that is there", with_list("  - name: a.txt\n"), "ok" },
        { "a listed file that is missing", with_list("  - name: b.txt\n"), "template.package.manifest_invalid" },
        { "a path outside attachments", with_list("  - name: x\n    path: notes/x\n"), "template.package.path_invalid" },
        { "one file listed twice", with_list("  - name: a.txt\n  - name: A.TXT\n"), "template.package.path_invalid" },
        { "no instructions", "---\ntitle: T\n---\nJust text.\n", "template.package.manifest_invalid" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        write_bytes(m_staging / "TEMPLATE.md", row.text);
        EXPECT_EQ(outcome(legacy::inspect_template(m_staging)), row.expected);
    }
    // The last row left a template without instructions, so a good one is written again before the
    // title is checked.
    write_bytes(m_staging / "TEMPLATE.md", with_list("  - name: a.txt\n"));
    EXPECT_EQ(legacy::inspect_template(m_staging), "Listed");
}

TEST_F(LegacyImportTest, TheOwnerLineReplacesTheOldOneWithItsContinuationAndIsIdempotent)
{
    fs::create_directories(m_staging);
    // The old owner is a block value whose text sits on an indented line of its own. Removing just
    // the key line would leave "  old-user" behind as stray front matter.
    write_bytes(m_staging / "TEMPLATE.md",
        "\xEF\xBB\xBF---\r\ntitle: T\r\nauthorUserId: >\r\n  old-user\r\nprompt: p\r\n---\r\nbody\r\n");
    ASSERT_TRUE(legacy::assign_import_owner(m_staging, "u\"1\\"));
    auto const once = file_bytes(m_staging / "TEMPLATE.md");
    // The byte order mark goes, and the existing lines keep their CRLF endings. The new line is
    // added at the end of the front matter, with the quote and the backslash of the id escaped.
    EXPECT_EQ(once, "---\r\ntitle: T\r\nprompt: p\r\nauthor_user_id: \"u\\\"1\\\\\"\n---\r\nbody\r\n");
    // The second call finds the key spelled author_user_id, where the first found authorUserId, so
    // both spellings have to be replaced. Otherwise the owner line would be there twice.
    ASSERT_TRUE(legacy::assign_import_owner(m_staging, "u\"1\\"));
    EXPECT_EQ(file_bytes(m_staging / "TEMPLATE.md"), once);
    auto document = legacy::read_front_matter(once);
    ASSERT_TRUE(document);
    // Reading the field back gives the plain id, which shows that the escaping and the reader fit
    // together.
    EXPECT_EQ(legacy::field(document->entries, "author_user_id"), "u\"1\\");

    // The front matter is never closed, so there is no place for the owner line; the call must
    // fail without having touched the file.
    write_bytes(m_staging / "TEMPLATE.md", "---\ntitle: T\n");
    EXPECT_EQ(outcome(legacy::assign_import_owner(m_staging, "u1")), "template.package.manifest_invalid");
    EXPECT_EQ(file_bytes(m_staging / "TEMPLATE.md"), "---\ntitle: T\n");
}

} // namespace
