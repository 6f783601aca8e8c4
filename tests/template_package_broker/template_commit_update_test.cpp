// The save command around the conditional writer: the renderer's write rule on the target and read rule on each
// attachment, the manifest-name check (any letter case), the malformed dependency pair, and a round trip on the
// blocking pool answering the backup path.
#include "template_package_broker/template_write/template_commands.h"
#include "support/answer_value.h"

#include "runtime/runtime.h"
#include "support/file_text.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace template_commit_update_test {

namespace fs = std::filesystem;

class TemplateCommitUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The odd letter case is deliberate: a save to this name shows that the manifest check
        // ignores case. notes.md has the same content, so its name is what gets it refused.
        test_support::write_file(m_dir / "workspace" / "template.MD", "old");
        test_support::write_file(m_dir / "workspace" / "notes.md", "old");
        test_support::write_file(m_dir / "workspace" / "a.txt", "attachment");
        (void)m_access.grants().with_locked([&](RendererFsGrants& grants) {
            // The workspace is the sole root for writing and reading, which leaves elsewhere.txt,
            // one level up, outside both.
            grants.workspace_write_roots = {(m_dir / "workspace").string()};
            grants.granted_read_roots = {(m_dir / "workspace").string()};
        });
    }

    // Folds both outcomes into one string. An error is dumped as JSON after "error ", which is why
    // the expected texts carry quotes. The text to save is fixed as "new".
    std::string answer(std::string const& name, std::string expected, std::vector<Json> dependencies = {})
    {
        auto const result = template_package_broker::template_commit_update(m_access, *m_runtime,
            (m_dir / "workspace" / name).string(), std::move(expected), "new", dependencies);
        return result ? answer_text(*result) : "error " + result.error().value().dump();
    }

    test_support::TempDir m_dir { "kelvo-commit-update" };
    RendererFsAccess m_access;
    std::unique_ptr<runtime::Runtime> m_runtime = runtime::Runtime::create();
};

TEST_F(TemplateCommitUpdate, ChecksTheRequestThenCommitsOnTheBlockingPool)
{
    auto const attachment = (m_dir / "workspace" / "a.txt").string();
    auto const digest = sha256::sha256_hex(std::string_view("attachment"));
    EXPECT_EQ(answer("notes.md", "old"), R"(error "template manifest required")");
    // A dependency is a pair of path and digest; this one lacks the digest.
    EXPECT_EQ(answer("template.MD", "old", {Json::array({attachment})}),
              "error \"invalid args `dependencies` for command `template_commit_update`: invalid length 1, "
              "expected a tuple of size 2\"")
        << "a pair of one";
    // The position 0 means that the answer starts with "error"; the rest of the wording is left
    // open.
    EXPECT_EQ(answer("template.MD", "old", {Json::array({(m_dir / "elsewhere.txt").string(), digest})}).rfind("error", 0),
              0u);
    // None of the three refusals above touched the manifest.
    EXPECT_EQ(test_support::file_text(m_dir / "workspace" / "template.MD"), "old");

    auto const manifest = m_dir / "workspace" / "template.MD";
    // Sets the mode outright, so the check after the save does not depend on the umask.
    ASSERT_EQ(::chmod(manifest.c_str(), 0644), 0);
    auto const saved = answer("template.MD", "old", {Json::array({attachment, digest})});
    // The answer is a JSON string, hence the leading quote. Just the fixed start of the backup
    // path is compared.
    ASSERT_TRUE(saved.starts_with("\"" + (m_dir / "workspace" / ".template-sync-").string())) << saved;
    EXPECT_EQ(test_support::file_text(manifest), "new");
    struct stat info {};
    ASSERT_EQ(::stat(manifest.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "a saved file keeps its bits";
    // The manifest now holds "new", so expecting "old" no longer matches.
    EXPECT_EQ(answer("template.MD", "old"), R"(error "template changed during synchronization")");
}

} // namespace template_commit_update_test
