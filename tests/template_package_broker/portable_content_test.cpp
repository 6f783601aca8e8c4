#include "template_package_broker/installed/portable_content.h"

#include "support/file_text.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace broker = template_package_broker;

std::string portable_outcome(std::expected<void, std::string> const& result) { return result ? "ok" : result.error(); }

// Every regular file below `root`, as "/"-joined relative paths.
std::set<std::string> portable_files_below(std::filesystem::path const& root)
{
    std::set<std::string> files;
    if (!std::filesystem::exists(root))
        return files;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files.insert(std::filesystem::relative(entry.path(), root).generic_string());
    }
    return files;
}

class PortableContentTest : public ::testing::Test {
protected:
    test_support::TempDir m_dir { "kelvo-portable" };
    std::filesystem::path m_source = m_dir / "source";
    std::filesystem::path m_copy = m_dir / "copy";
};

TEST_F(PortableContentTest, CopiesOrMovesExactlyThePortableEntriesWithLineageStripped)
{
    struct Row {
        broker::PortableTransfer transfer;
        std::set<std::string> left_in_source; // a move takes the plain portable files; the rest stays
    };
    std::set<std::string> const everything { "TEMPLATE.md", "WORKFLOW.md", "manifest.json", "template-dependencies.json",
        "attachments/keep.txt", "attachments/old.txt", "attachments/TEMPLATE.md", "dependencies/dep_skill_a/SKILL.md",
        "template-instance.json", "template-local-metadata.json", "notes.txt", "scratch/deep/file" };
    Row const rows[] = {
        { broker::PortableTransfer::Copy, everything },
        { broker::PortableTransfer::Move,
            { "TEMPLATE.md", "WORKFLOW.md", "attachments/old.txt", "template-instance.json", "template-local-metadata.json",
                "notes.txt", "scratch/deep/file" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.transfer == broker::PortableTransfer::Move ? "move" : "copy");
        std::filesystem::remove_all(m_source);
        std::filesystem::remove_all(m_copy);
        test_support::write_file(m_source / "TEMPLATE.md",
            "---\nname: n\nversion: 2\nlocal_retired_attachment_paths:\n  - attachments/old.txt\n  - attachments/gone.txt\n"
            "---\nbody\n");
        test_support::write_file(m_source / "WORKFLOW.md", "---\npublisher: p\n---\nsteps\n");
        test_support::write_file(m_source / "manifest.json", "{}");
        test_support::write_file(m_source / "template-dependencies.json", "{\"dependencies\":[]}");
        test_support::write_file(m_source / "attachments/keep.txt", "keep");
        test_support::write_file(m_source / "attachments/old.txt", "old");
        test_support::write_file(m_source / "attachments/TEMPLATE.md", "---\nversion: 9\n---\n");
        test_support::write_file(m_source / "dependencies/dep_skill_a/SKILL.md", "skill");
        test_support::write_file(m_source / "template-instance.json", "{}");
        test_support::write_file(m_source / "template-local-metadata.json", "{}");
        test_support::write_file(m_source / "notes.txt", "n");
        test_support::write_file(m_source / "scratch/deep/file", "s");
        std::filesystem::create_symlink("/etc", m_source / "scratch/link");

        ASSERT_EQ(portable_outcome(broker::copy_portable_template_content(m_source, m_copy, {}, row.transfer)), "ok");
        EXPECT_EQ(portable_files_below(m_copy),
            (std::set<std::string> { "TEMPLATE.md", "WORKFLOW.md", "manifest.json", "template-dependencies.json",
                "attachments/keep.txt", "attachments/TEMPLATE.md", "dependencies/dep_skill_a/SKILL.md" }));
        EXPECT_EQ(test_support::file_text(m_copy / "TEMPLATE.md"), "---\nname: n\n---\nbody\n");
        EXPECT_EQ(test_support::file_text(m_copy / "WORKFLOW.md"), "---\n---\nsteps\n");
        EXPECT_EQ(test_support::file_text(m_copy / "attachments/TEMPLATE.md"), "---\nversion: 9\n---\n");
        EXPECT_EQ(test_support::file_text(m_copy / "dependencies/dep_skill_a/SKILL.md"), "skill");
        EXPECT_EQ(portable_files_below(m_source), row.left_in_source);
    }
}

TEST_F(PortableContentTest, RefusesTopLevelLinksRetiredFoldersAndBadNames)
{
    struct Row {
        char const* name;
        void (*arrange)(std::filesystem::path const& source);
        char const* expected;
    };
    Row const rows[] = {
        { "top-level link, not portable",
            [](auto const& source) { std::filesystem::create_symlink("/etc", source / "elsewhere"); },
            "template.package.symlink_forbidden" },
        { "link inside attachments",
            [](auto const& source) { std::filesystem::create_symlink("/etc/hostname", source / "attachments/h"); },
            "template.package.symlink_forbidden" },
        { "retired folder",
            [](auto const& source) {
                test_support::write_file(source / "TEMPLATE.md", "---\nlocal_retired_attachment_paths: [\"attachments/dir\"]\n---\n");
                test_support::write_file(source / "attachments/dir/a", "a");
            },
            "template.package.path_invalid" },
        { "retired missing file ignored",
            [](auto const& source) {
                test_support::write_file(source / "TEMPLATE.md", "---\nlocal_retired_attachment_paths: [\"attachments/none\"]\n---\n");
            },
            "ok" },
        { "name not UTF-8", [](auto const& source) { test_support::write_file(source / "attachments/\xFF", "x"); },
            "template.package.path_invalid" },
        { "bad retired list",
            [](auto const& source) { test_support::write_file(source / "WORKFLOW.md", "---\nlocal_retired_attachment_paths: x\n---\n"); },
            "template.package.manifest_invalid" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(m_source);
        std::filesystem::remove_all(m_copy);
        test_support::write_file(m_source / "attachments/a.txt", "a");
        row.arrange(m_source);
        EXPECT_EQ(portable_outcome(broker::copy_portable_template_content(m_source, m_copy)), row.expected);
    }
}

TEST_F(PortableContentTest, RetiredPathInDecomposedFormMatchesComposedName)
{
    test_support::write_file(m_source / "TEMPLATE.md", "---\nlocal_retired_attachment_paths: [\"attachments/e\xCC\x81.txt\"]\n---\n");
    test_support::write_file(m_source / "attachments/\xC3\xA9.txt", "retired");
    test_support::write_file(m_source / "attachments/other.txt", "kept");
    ASSERT_EQ(portable_outcome(broker::copy_portable_template_content(m_source, m_copy)), "ok");
    EXPECT_EQ(portable_files_below(m_copy), (std::set<std::string> { "TEMPLATE.md", "attachments/other.txt" }));
}

TEST_F(PortableContentTest, CopyTreeCopiesEverythingAndRefusesLinks)
{
    test_support::write_file(m_source / "template-instance.json", "{}");
    test_support::write_file(m_source / "a/b/c.txt", "c");
    std::filesystem::permissions(m_source / "a/b/c.txt", std::filesystem::perms(0750));
    ASSERT_EQ(portable_outcome(broker::copy_tree(m_source, m_copy / "deep/copy")), "ok");
    EXPECT_EQ(portable_files_below(m_copy / "deep/copy"), (std::set<std::string> { "template-instance.json", "a/b/c.txt" }));
    // The owner's bits are carried, nobody else's: the copy is private.
    EXPECT_EQ(std::filesystem::status(m_copy / "deep/copy/a/b/c.txt").permissions(), std::filesystem::perms(0700));

    std::filesystem::create_symlink("c.txt", m_source / "a/b/link");
    EXPECT_EQ(portable_outcome(broker::copy_tree(m_source, m_dir / "again")), "template.package.symlink_forbidden");
    EXPECT_EQ(portable_outcome(broker::copy_tree(m_dir / "missing", m_dir / "none")), "template.package.stage_failed");
}

TEST(ValidateLocalMetadata, AcceptsOnlyTheKnownKeysWithTheirTypes)
{
    struct Row {
        char const* json;
        char const* expected;
    };
    Row const rows[] = {
        { R"({"enterpriseKnownDeny":null,"enterpriseLeaseExpiresAt":5})", "ok" },
        { R"({"enterpriseLatestLiveVersionNo":18446744073709551615,"authorUserId":"u","enterpriseStatus":null})", "ok" },
        { R"({})", "ok" },
        { R"({"enterpriseLeaseExpiresAt":-5})", "template.package.manifest_invalid" },
        { R"({"enterpriseLeaseExpiresAt":5.0})", "template.package.manifest_invalid" },
        { R"({"enterpriseLeaseExpiresAt":"5"})", "template.package.manifest_invalid" },
        { R"({"enterpriseKnownDeny":1})", "template.package.manifest_invalid" },
        { R"({"enterpriseTemplateId":7})", "template.package.manifest_invalid" },
        { R"({"EnterpriseTemplateId":"x"})", "template.package.manifest_invalid" },
        { R"({"other":null})", "template.package.manifest_invalid" },
        { R"([])", "template.package.manifest_invalid" },
        { R"("text")", "template.package.manifest_invalid" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.json);
        auto const value = strict_json::parse(row.json, 8);
        ASSERT_TRUE(value);
        EXPECT_EQ(portable_outcome(broker::validate_local_metadata(*value)), row.expected);
    }
    Json big = Json::object();
    big["enterpriseLatestReviewNote"] = std::string(1'048'576, 'x');
    EXPECT_EQ(portable_outcome(broker::validate_local_metadata(big)), "template.package.file_too_large");
}

TEST(LocalTemplateInstanceDescriptor, CompactAndPrettyFormsHoldTheSameThreeKeys)
{
    test_support::TempDir dir("kelvo-instance");
    broker::LocalTemplateInstanceDescriptor const descriptor { 1, "tinst_0123456789abcdef0123456789abcdef", 1700000000123 };
    EXPECT_EQ(descriptor.compact_json(),
        R"({"schema_version":1,"template_instance_id":"tinst_0123456789abcdef0123456789abcdef","created_at":1700000000123})");
    ASSERT_EQ(portable_outcome(descriptor.write(dir.path())), "ok");
    auto const pretty = test_support::file_text(dir / "template-instance.json");
    EXPECT_EQ(pretty,
        "{\n  \"schema_version\": 1,\n  \"template_instance_id\": \"tinst_0123456789abcdef0123456789abcdef\",\n"
        "  \"created_at\": 1700000000123\n}");
    EXPECT_EQ(strict_json::parse(pretty, 2), strict_json::parse(descriptor.compact_json(), 2));
    EXPECT_EQ((broker::LocalTemplateInstance { "alpha", "tinst_x" }.compact_json()),
        R"({"templateId":"alpha","templateInstanceId":"tinst_x"})");
    EXPECT_EQ(portable_outcome(descriptor.write(dir / "missing-folder")), "template.package.stage_failed");
}

} // namespace
