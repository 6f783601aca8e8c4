#include "template_package_broker/installed/portable_content.h"

#include "file_system/file_system.h"
#include "support/file_text.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"
#include "template_package_broker/foundation/execution_cancel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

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

// Every entry below `root` by "/"-joined relative path: a file's bytes, or "/" for a folder.
std::map<std::string, std::string> portable_tree_below(std::filesystem::path const& root)
{
    std::map<std::string, std::string> tree;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        auto const relative = std::filesystem::relative(entry.path(), root).generic_string();
        tree[relative] = entry.is_directory() ? "/" : test_support::file_text(entry.path());
    }
    return tree;
}

class PortableContentTest : public ::testing::Test {
protected:
    void TearDown() override { file_system::set_write_step_hook({}); }

    // What a template of many folders holds, and what each copy of it must hold.
    struct ManyFolders {
        std::map<std::string, std::string> everything;
        std::map<std::string, std::string> portable;
    };

    // attachments/f00..f29, each with files three folders deep, among them a markdown text that keeps its front
    // matter (only the top-level ones lose their lineage), a large file, a retired attachment and an empty folder.
    ManyFolders write_many_folders()
    {
        std::filesystem::remove_all(m_source);
        ManyFolders tree;
        auto const add = [&](std::string const& path, std::string const& text, bool portable) {
            test_support::write_file(m_source / path, text);
            tree.everything[path] = text;
            if (portable)
                tree.portable[path] = text;
        };
        auto const add_folder = [&](std::string const& path) {
            std::filesystem::create_directories(m_source / path);
            tree.everything[path] = "/";
            tree.portable[path] = "/";
        };
        test_support::write_file(m_source / "TEMPLATE.md",
            "---\nname: n\nversion: 2\nlocal_retired_attachment_paths:\n  - attachments/f07/a/old.txt\n---\nbody\n");
        tree.everything["TEMPLATE.md"] = test_support::file_text(m_source / "TEMPLATE.md");
        tree.portable["TEMPLATE.md"] = "---\nname: n\n---\nbody\n";
        add("manifest.json", "{}", true);
        add("notes.txt", "not portable", false);
        add_folder("attachments");
        for (int i = 0; i < 30; ++i) {
            std::string const name = std::string("attachments/f") + (i < 10 ? "0" : "") + std::to_string(i);
            for (auto const& folder : { name, name + "/a", name + "/a/b" })
                add_folder(folder);
            add(name + "/note.txt", "note " + name, true);
            std::string data(i == 13 ? 200'000 : 100 * i + 1, '\0');
            for (std::size_t at = 0; at < data.size(); ++at)
                data[at] = static_cast<char>((at * 7 + i) % 256);
            add(name + "/a/data.bin", data, true);
            add(name + "/a/b/TEMPLATE.md", "---\nversion: " + std::to_string(i) + "\n---\nkept\n", true);
        }
        add("attachments/f07/a/old.txt", "retired", false);
        add_folder("attachments/f29/empty");
        return tree;
    }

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

TEST_F(PortableContentTest, ATemplateOfManyFoldersIsCopiedWhole)
{
    struct Row {
        char const* name;
        std::function<std::expected<void, std::string>(std::filesystem::path const&, std::filesystem::path const&)> copy;
        bool portable_only;
    };
    Row const rows[] = {
        { "portable copy", [](auto const& from, auto const& to) { return broker::copy_portable_template_content(from, to); },
            true },
        { "portable move into scratch",
            [](auto const& from, auto const& to) {
                return broker::copy_portable_template_content(
                    from, to, {}, broker::PortableTransfer::Move, broker::PortableDestination::Scratch);
            },
            true },
        { "plain tree copy", [](auto const& from, auto const& to) { return broker::copy_tree(from, to); }, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const tree = write_many_folders();
        std::filesystem::remove_all(m_copy);
        ASSERT_EQ(portable_outcome(row.copy(m_source, m_copy)), "ok");
        EXPECT_EQ(portable_tree_below(m_copy), row.portable_only ? tree.portable : tree.everything);
    }
}

// Folders waiting for a thread hold descriptors: a tree of many more folders than the process may open is copied.
TEST_F(PortableContentTest, ATreeOfMoreFoldersThanOpenDescriptorsIsCopied)
{
    std::set<std::string> expected;
    for (int i = 0; i < 1000; ++i) {
        for (auto const* name : { "/x.txt", "/y.txt", "/a/z.txt" }) {
            auto const file = "attachments/f" + std::to_string(i) + name;
            test_support::write_file(m_source / file, file);
            expected.insert(file);
        }
    }
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto const copied = broker::copy_portable_template_content(
        m_source, m_copy, {}, broker::PortableTransfer::Copy, broker::PortableDestination::Scratch);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(portable_outcome(copied), "ok");
    EXPECT_EQ(portable_files_below(m_copy), expected);
}

TEST_F(PortableContentTest, AFailureDeepInOneOfManyFoldersFailsTheCopy)
{
    struct Row {
        char const* name;
        std::function<void(std::filesystem::path const& source)> arrange;
        char const* expected;
    };
    auto const plant_link = [](std::filesystem::path const& folder) {
        std::filesystem::create_symlink("/etc/hostname", folder / "link");
    };
    auto const plant_fifo = [](std::filesystem::path const& folder) {
        ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    };
    Row const rows[] = {
        { "link in folder 17", [&](auto const& source) { plant_link(source / "attachments/f17/a"); },
            "template.package.symlink_forbidden" },
        { "FIFO in folder 17", [&](auto const& source) { plant_fifo(source / "attachments/f17/a/b"); },
            "template.package.stage_failed" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        write_many_folders();
        row.arrange(m_source);
        std::filesystem::remove_all(m_copy);
        EXPECT_EQ(portable_outcome(broker::copy_portable_template_content(m_source, m_copy)), row.expected);
    }
}

// The failure the copy answers is the first in listing order, not the first a thread meets: the first folder's is
// ten folders down, the last folder's at its top, where a thread reaches it sooner.
TEST_F(PortableContentTest, OfTwoFailuresTheOneFirstInListingOrderIsTheAnswer)
{
    write_many_folders();
    std::vector<std::filesystem::path> listed;
    for (auto const& entry : std::filesystem::directory_iterator(m_source / "attachments"))
        listed.push_back(entry.path());
    auto const deep = listed.front() / "a/b/c/d/e/f/g/h";
    std::filesystem::create_directories(deep);
    ASSERT_EQ(::mkfifo((deep / "pipe").c_str(), 0600), 0);
    std::filesystem::remove_all(listed.back() / "a");
    std::filesystem::create_symlink("/etc/hostname", listed.back() / "link");
    EXPECT_EQ(portable_outcome(broker::copy_portable_template_content(
                  m_source, m_copy, {}, broker::PortableTransfer::Copy, broker::PortableDestination::Scratch)),
        "template.package.stage_failed");
}

TEST_F(PortableContentTest, ACancelledScopeStopsTheCopyOfManyFolders)
{
    write_many_folders();
    broker::foundation::execution_cancel::Cancellation const token;
    file_system::set_write_step_hook([&](file_system::WriteStep step, std::filesystem::path const& path) {
        if (step == file_system::WriteStep::MakeDirectory && path.filename() == "f17")
            token.cancel();
        return true;
    });
    std::string walked;
    (void)broker::foundation::execution_cancel::scope(token, [&] {
        auto copied = broker::copy_portable_template_content(m_source, m_copy);
        walked = portable_outcome(copied);
        return copied;
    });
    EXPECT_EQ(walked, "template.package.cancelled");
    EXPECT_TRUE(portable_files_below(m_copy / "attachments/f17").empty());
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
