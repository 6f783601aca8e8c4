// The v2 package builder on templates made at test time, read back with Info-ZIP's zipinfo and unzip as the
// oracle: the exact package of a WORKFLOW.md-only template, an independently computed package digest, byte-identical
// rebuilds, the fixed entry headers, the ratio-safe rewrite, and the codes of the refusals.
#include "template_package_broker/building/package_builder.h"

#include "file_system/held_folder.h"
#include "support/file_text.h"
#include "support/program_runner.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "template_package_broker/building/package_zip.h"

#include <gtest/gtest.h>

#include <regex>

namespace package_builder_test {

namespace fs = std::filesystem;
namespace broker = template_package_broker;

// Accepts whatever it is given, as does the skill verifier below, so a refusal in these tests
// comes from the builder's own checks.
std::expected<void, std::string> builder_test_accept(fs::path const&, std::string const&) { return {}; }
std::expected<void, std::string> builder_test_accept_skill(
    fs::path const&, std::string const&, std::string const&, std::vector<std::string> const&)
{
    return {};
}

// The paths are public because the rows of the refusal test reach them through a PackageBuilder
// reference, and a derived test class may not use protected members of its base that way. Each
// path is built from members declared above it, so the order of declaration matters.
class PackageBuilder : public ::testing::Test {
public:
    // NB: Declared first, so the paths below are made from a live folder.
    test_support::TempDir m_dir_holder { "kelvo-builder" };
    fs::path const m_dir = m_dir_holder.path();
    fs::path const root = m_dir / "templates";
    fs::path const template_dir = root / "my-template";
    fs::path const archive = m_dir / "out" / "package.zip";
    fs::path const work = m_dir / "work";

protected:
    // build() opens this folder and does not create it, unlike the work folder.
    void SetUp() override { fs::create_directories(archive.parent_path()); }

    // Can be called repeatedly in one test: it opens both folders anew and writes to the same
    // archive path. With the same export time and template, the bytes must come out the same.
    std::expected<broker::VerifiedPackage, std::string> build(std::uint64_t export_time = 1'700'000'000'000)
    {
        fs::create_directories(work);
        auto const archive_folder = file_system::HeldFolder::open_base(archive.parent_path());
        auto const work_folder = file_system::HeldFolder::open_base(work);
        // The text is not one of the template.package codes, so a broken setup cannot pass for an
        // expected refusal.
        if (!archive_folder || !work_folder)
            return std::unexpected(std::string("the test's folders did not open"));
        return broker::build_v2_archive({ .template_dir = template_dir,
            .archive_folder = *archive_folder,
            .archive_name = archive.filename().string(),
            .work_folder = *work_folder,
            .export_time = export_time,
            .app_version = std::string("3.14.0"),
            .source_local_template_id = std::string("my-template"),
            .connector_verifier = builder_test_accept,
            .skill_verifier = builder_test_accept_skill });
    }

    // A failing program is recorded without stopping the test, and its output is still returned; a
    // fatal ASSERT cannot be used in a function that returns a value.
    std::string run(std::vector<std::string> argv)
    {
        auto const ran = test_support::run_program(argv);
        EXPECT_EQ(ran.exit_code, 0) << ran.out;
        return ran.out;
    }
};

// Hashes with the test support's own SHA-256 and not with the broker's digest function, so the
// expected values are independent of the code under test.
std::string sha256_text(std::string const& bytes) { return "sha256:" + sha256::sha256_hex(std::string_view(bytes)); }

TEST_F(PackageBuilder, WorkflowOnlyTemplateBuildsToThreeExactFiles)
{
    std::string const workflow = "# Flow\n\nDo the thing.\n";
    // The template has no TEMPLATE.md, so this text must appear in the archive under that name
    // with its bytes unchanged. The two files written next must stay out of the package.
    test_support::write_file(template_dir / "WORKFLOW.md", workflow);
    test_support::write_file(template_dir / "template-instance.json", R"({"schema_version":1})");
    test_support::write_file(template_dir / "notes.txt", "not portable");

    auto const built = build();
    ASSERT_TRUE(built.has_value()) << built.error();
    // Lists the names in archive order, so the order of the entries is checked too.
    EXPECT_EQ(run({"/usr/bin/unzip", "-Z1", archive.string()}),
        "TEMPLATE.md\nmanifest.json\ntemplate-dependencies.json\n");
    std::string const dependencies = R"({"schema_version":1,"dependencies":[]})";
    // The template brings no dependency manifest, so the builder supplies this empty one. Its size
    // is written as the literal 38 in the digest input below, and this check ties the two
    // together.
    EXPECT_EQ(dependencies.size(), 38u);
    EXPECT_EQ(run({"/usr/bin/unzip", "-p", archive.string(), "template-dependencies.json"}), dependencies);
    EXPECT_EQ(run({"/usr/bin/unzip", "-p", archive.string(), "TEMPLATE.md"}), workflow);

    // The digest input written out by hand, not through the product's canonical writer.
    std::string const input = R"({"format_version":2,"dependency_layout_version":1,"files":[)"
                              R"({"path":"TEMPLATE.md","size":)" + std::to_string(workflow.size())
        + R"(,"sha256":")" + sha256_text(workflow) + R"("},{"path":"template-dependencies.json","size":38,"sha256":")"
        + sha256_text(dependencies) + R"("}]})";
    // The digest covers the two listed files, here with sizes 22 and 38. It leaves out
    // manifest.json, which carries the digest itself, and the export time.
    EXPECT_EQ(built->package_digest, sha256_text(input));

    auto const manifest = run({"/usr/bin/unzip", "-p", archive.string(), "manifest.json"});
    // rfind with position 0 looks for a match at the very start, so a result of 0 means the
    // manifest begins with this text. That fixes the key order and the two-space indent as well as
    // the values.
    EXPECT_EQ(manifest.rfind("{\n  \"format_version\": 2,\n  \"exported_at\": 1700000000000,\n  \"app_version\": \"3.14.0\",\n"
                             "  \"source_local_template_id\": \"my-template\",\n"
                             "  \"template_dependencies_manifest\": \"template-dependencies.json\",\n"
                             "  \"dependency_layout_version\": 1,\n  \"files\": [\n    {\n      \"path\": \"TEMPLATE.md\",",
                  0),
        0u)
        << manifest;
    // The digest is the last key, and no newline follows the closing brace.
    EXPECT_TRUE(manifest.ends_with("\"package_digest\": \"" + built->package_digest + "\"\n}")) << manifest;

    // Kept in memory because the second build writes over the same path.
    auto const first = test_support::file_text(archive);
    ASSERT_TRUE(build().has_value());
    EXPECT_TRUE(test_support::file_text(archive) == first) << "two builds at one export time differ";
}

TEST_F(PackageBuilder, EntriesHaveFixedHeadersAndNothingCompressesPast100To1)
{
    test_support::write_file(template_dir / "TEMPLATE.md", "# T\n");
    // 1,048,576 bytes would need at least 10,486 compressed bytes to stay within 100 to 1, and
    // deflate shrinks a run of zeros far below that.
    test_support::write_file(template_dir / "attachments" / "zeros.bin", std::string(1 << 20, '\0'));
    test_support::write_file(template_dir / "attachments" / "empty.txt", "");
    std::string text;
    for (int line = 0; text.size() < 200'000; ++line)
        text += "line " + std::to_string(line * 7919 % 100'003) + " of the notes\n";
    test_support::write_file(template_dir / "attachments" / "notes.txt", text);
    ASSERT_TRUE(build().has_value());

    auto const verbose = run({"/usr/bin/zipinfo", "-v", archive.string()});
    auto const count = [&](std::string const& pattern) {
        // The regex needs a name of its own, since the iterators point to it while they count.
        std::regex const expression(pattern);
        return std::distance(std::sregex_iterator(verbose.begin(), verbose.end(), expression), std::sregex_iterator());
    };
    // Six entries: TEMPLATE.md, three attachments, and the manifest.json and
    // template-dependencies.json that the builder adds. The fixed date is the earliest a DOS time
    // field can hold, so no file time reaches the archive.
    EXPECT_EQ(count(R"(file last modified on \(DOS date/time\):\s+1980 Jan 1 00:00:00)"), 6);
    EXPECT_EQ(count(R"(file system or operating system of origin:\s+Unix)"), 6);
    EXPECT_EQ(count(R"(Unix file attributes \(100644 octal\):\s+-rw-r--r--)"), 6);
    EXPECT_EQ(count(R"(length of extra field:\s+0 bytes)"), 6);
    EXPECT_EQ(count(R"(length of file comment:\s+0 characters)"), 6);
    EXPECT_EQ(count(R"(compression method:\s+none \(stored\))"), 1) << "only the megabyte of zeros is stored";
    EXPECT_EQ(count(R"(compression method:\s+deflated)"), 5);
    EXPECT_NE(verbose.find("There is no zipfile comment."), std::string::npos) << verbose;
    EXPECT_EQ(test_support::run_program({"/usr/bin/unzip", "-tq", archive.string()}).exit_code, 0);
    for (auto const& entry : fs::directory_iterator(archive.parent_path()))
        EXPECT_EQ(entry.path().filename(), "package.zip") << "a .ratio-safe file was left";
}

TEST_F(PackageBuilder, RefusalsAnswerTheirCodes)
{
    struct Row {
        char const* name;
        std::function<void(PackageBuilder&)> arrange;
        std::string error;
    };
    Row const rows[] = {
        {"no TEMPLATE.md", [](auto&) {}, "template.package.manifest_invalid"},
        {"a link in attachments",
         [](PackageBuilder& t) {
             test_support::write_file(t.template_dir / "TEMPLATE.md", "# T\n");
             fs::create_directories(t.template_dir / "attachments");
             // The link itself is refused, whether or not its target exists.
             fs::create_symlink("/etc/hostname", t.template_dir / "attachments" / "link");
         },
         "template.package.symlink_forbidden"},
        {"a folder at the archive path",
         [](PackageBuilder& t) {
             test_support::write_file(t.template_dir / "TEMPLATE.md", "# T\n");
             // A folder with something in it stands where the archive should go, so a file can be
             // neither opened for writing nor renamed there.
             fs::create_directories(t.archive / "inside");
         },
         "template.package.stage_failed"},
        {"a maintenance marker",
         [](PackageBuilder& t) {
             test_support::write_file(t.template_dir / "TEMPLATE.md", "# T\n");
             // This marker lies beside the template folder and carries its name; the authoring
             // transaction in the next row lies inside the folder.
             test_support::write_file(t.root / ".my-template.maintenance.json", "{}");
         },
         "template.package.maintenance_recovery_required"},
        {"an authoring transaction",
         [](PackageBuilder& t) {
             test_support::write_file(t.template_dir / "TEMPLATE.md", "# T\n");
             test_support::write_file(t.template_dir / ".template-authoring-transaction.json", "{}");
         },
         "template.package.authoring_recovery_required"},
        {"10,000 files",
         [](PackageBuilder& t) {
             test_support::write_file(t.template_dir / "TEMPLATE.md", "# T\n");
             fs::create_directories(t.template_dir / "attachments");
             // With TEMPLATE.md and the generated template-dependencies.json, 9,998 attachments
             // make 10,000 files, and manifest.json would be one more entry. The temporary stream
             // creates an empty file and closes it at once.
             for (int n = 0; n < 9'998; ++n)
                 std::ofstream(t.template_dir / "attachments" / std::to_string(n));
         },
         "template.package.file_count_exceeded"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows leave markers beside the template and even a folder at the archive path, so both
        // places are cleared before the next row is arranged. Without that, a row could be refused
        // for its predecessor's reason.
        fs::remove_all(root);
        fs::remove_all(archive);
        fs::create_directories(template_dir);
        row.arrange(*this);
        auto const built = build();
        // Stops the test here if a row builds, because error() must not be read from a result that
        // holds a value.
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), row.error);
    }
}

// A file is marked when its size is more than 100 times its compressed size: 1000 against 10 is
// the last pair allowed, 1001 the first one marked. A compressed size of 0 acts like 1, hence the
// edge between 100 and 101.
TEST(PackageZipRatio, TheRuleAndItsEdges)
{
    EXPECT_FALSE(broker::exceeds_ratio_limit(0, 0)) << "an empty file is never marked";
    EXPECT_FALSE(broker::exceeds_ratio_limit(100, 0));
    EXPECT_TRUE(broker::exceeds_ratio_limit(101, 0));
    EXPECT_FALSE(broker::exceeds_ratio_limit(1000, 10));
    EXPECT_TRUE(broker::exceeds_ratio_limit(1001, 10));
    // The product would be about twice the 64-bit range. Left to wrap, it would come out 31 below
    // UINT64_MAX and the file would wrongly be marked.
    EXPECT_FALSE(broker::exceeds_ratio_limit(UINT64_MAX, UINT64_MAX / 50)) << "an overflowing product marks nothing";
}

} // namespace package_builder_test
