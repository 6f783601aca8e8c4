// The walk of a skill folder against the skill limits and the digest proof of a skill the Gateway holds, on trees
// made at test time (large files are sparse, so nothing big is written).
#include "template_package_broker/skills/skill_tree.h"

#include "support/str_cat.h"
#include "support/temp_dir.h"
#include "template_package_broker/foundation/digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace skill_tree_test {

namespace broker = template_package_broker;
namespace fs = std::filesystem;

constexpr std::string_view CODE = "agent-core.template_dependencies.skill_resources_invalid";
constexpr char const* WELL_FORMED_DIGEST = "sha256:0000000000000000000000000000000000000000000000000000000000000000";

// Builds the plain error text that the walk returns, for example ending in ":maxDepth:17:16" for a
// folder at depth 17 where 16 is the limit.
std::string capacity(std::string_view object, std::uint64_t actual, std::uint64_t limit)
{
    return str_cat(CODE, ":", object, ":", actual, ":", limit);
}

void write_text(fs::path const& path, std::string const& text)
{
    // Parent folders are made on demand. The temporary stream is closed at the end of its
    // statement, so the content is in the file before a walk reads it.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file of `size` zero bytes that takes no space.
void write_sparse(fs::path const& path, std::uint64_t size)
{
    fs::create_directories(path.parent_path());
    // O_TRUNC empties an existing file first, so a test can call this again on the same path to
    // change the size. ftruncate then extends the file without writing data.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Passing no digest selects the limits for an unknown skill; passing one selects the other limits
// and adds the comparison.
std::string outcome(fs::path const& skill, std::optional<std::string> const& digest = std::nullopt)
{
    auto const walked = broker::validate_native_skill_tree_preserving(skill, digest);
    return walked ? "ok" : walked.error();
}

// The digest written out by hand: the compact array of {"path","size","sha256"} sorted by path.
std::string expected_digest(std::vector<std::pair<std::string, std::string>> files)
{
    // The parameter is a copy, so sorting leaves the caller's list alone. Paths are put into the
    // JSON unescaped and must not contain quotes or backslashes.
    std::ranges::sort(files);
    std::string list = "[";
    for (auto const& [path, bytes] : files) {
        // A length of 1 means that only the opening bracket is there, so the first entry gets no
        // comma. An empty list gives "[]", the text hashed for an empty skill folder.
        if (list.size() > 1)
            list += ",";
        list += str_cat(R"({"path":")", path, R"(","size":)", bytes.size(), R"(,"sha256":")", broker::sha256_digest(bytes), R"("})");
    }
    return broker::sha256_digest(list + "]");
}

class SkillTreeTest : public ::testing::Test {
protected:
    fs::path skill() const { return m_dir / "dep_skill_a"; }
    // Depth 0 is the skill folder itself, and depth 2 is dep_skill_a/d/d.
    fs::path nested(std::size_t depth) const
    {
        auto path = skill();
        for (std::size_t i = 0; i < depth; ++i)
            path /= "d";
        return path;
    }
    void files(std::size_t count, fs::path const& folder)
    {
        fs::create_directories(folder);
        for (std::size_t i = 0; i < count; ++i)
            std::ofstream(folder / std::to_string(i));
    }

    test_support::TempDir m_dir { "kelvo-skill-tree" };
};

TEST_F(SkillTreeTest, AnEmptyOrMissingFolder)
{
    // A missing folder is an error, while an existing empty one is a valid tree with a digest of
    // its own.
    EXPECT_EQ(outcome(skill()), "template.package.stage_failed");
    fs::create_directories(skill());
    EXPECT_EQ(outcome(skill()), "ok");
    EXPECT_EQ(outcome(skill(), broker::sha256_digest("[]")), "ok");
}

TEST_F(SkillTreeTest, DepthIsCheckedBeforeAFolderIsListed)
{
    fs::create_directories(nested(16));
    EXPECT_EQ(outcome(skill()), "ok");
    // Adds one level below the sixteen already accepted. The new folder is empty, so its depth
    // alone is enough for the refusal.
    fs::create_directories(nested(17));
    EXPECT_EQ(outcome(skill()), capacity("maxDepth", 17, 16));
}

TEST_F(SkillTreeTest, LimitsWithoutAKnownDigest)
{
    files(499, skill() / "docs"); // with its folder: 500 entries
    EXPECT_EQ(outcome(skill()), "ok");
    std::ofstream(skill() / "one-more");
    EXPECT_EQ(outcome(skill()), capacity("entryCount", 501, 500));
    fs::remove_all(skill());

    // 10,485,760 bytes is exactly 10 MiB and still passes; one byte more is refused. The limit
    // itself is therefore an allowed value.
    write_sparse(skill() / "big", 10'485'760);
    EXPECT_EQ(outcome(skill()), "ok");
    write_sparse(skill() / "big", 10'485'761);
    EXPECT_EQ(outcome(skill()), capacity("fileBytes", 10'485'761, 10'485'760));
    fs::remove_all(skill());

    // Each part is below the single-file limit, and five of them make 45,000,000 bytes, which
    // fits. Only the sixth passes the total, so the reported 54,000,000 does not depend on the
    // order of the walk.
    for (int i = 0; i < 6; ++i)
        write_sparse(skill() / str_cat("part", i), 9'000'000);
    EXPECT_EQ(outcome(skill()), capacity("extractedBytes", 54'000'000, 52'428'800));
}

TEST_F(SkillTreeTest, LimitsWithAKnownDigest)
{
    // A well-formed digest that cannot match: reaching the comparison means the limits passed.
    files(2'047, skill());
    EXPECT_EQ(outcome(skill(), WELL_FORMED_DIGEST), "template.package.digest_mismatch");
    std::ofstream(skill() / "one-more");
    EXPECT_EQ(outcome(skill(), WELL_FORMED_DIGEST), capacity("fileCount", 2'048, 2'047));
    fs::remove_all(skill());

    // This file would be too large without a digest, but it passes under the higher limit for a
    // known one. With the next file the total is 21,000,000, over 20,971,520, while neither file
    // breaks the limit alone.
    write_sparse(skill() / "large", 15'000'000);
    EXPECT_EQ(outcome(skill(), WELL_FORMED_DIGEST), "template.package.digest_mismatch");
    write_sparse(skill() / "z-rest", 6'000'000);
    EXPECT_EQ(outcome(skill(), WELL_FORMED_DIGEST), capacity("extractedBytes", 21'000'000, 20'971'520));
    // The other file is still there, so the total of 26,971,521 is too large as well. The expected
    // error is nevertheless the one for the single file.
    write_sparse(skill() / "large", 20'971'521);
    EXPECT_EQ(outcome(skill(), WELL_FORMED_DIGEST), capacity("fileBytes", 20'971'521, 20'971'520));
}

TEST_F(SkillTreeTest, LinksAndOtherKindsAreRefusedWhereverTheyAre)
{
    struct Row {
        char const* name;
        std::function<void(fs::path const&)> make;
        std::string expected;
    };
    // One link points to an existing folder and the other to nothing, yet both give the same
    // error: the link itself is refused, whatever its target.
    std::vector<Row> const rows {
        { "link first", [](fs::path const& s) { fs::create_symlink("/etc", s / "a-link"); }, "template.package.symlink_forbidden" },
        { "dangling link deep", [](fs::path const& s) { fs::create_directories(s / "x/y"); fs::create_symlink("gone", s / "x/y/l"); },
            "template.package.symlink_forbidden" },
        { "fifo", [](fs::path const& s) { ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0); }, "template.package.non_regular_file" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(skill());
        write_text(skill() / "SKILL.md", "# Skill\n");
        row.make(skill());
        EXPECT_EQ(outcome(skill()), row.expected);
        // The same error with a digest shows that the kind of an entry is reported ahead of a
        // digest mismatch.
        EXPECT_EQ(outcome(skill(), WELL_FORMED_DIGEST), row.expected);
    }
}

TEST_F(SkillTreeTest, TheDigestCoversEveryFileAndTakesOnlyItsOwnForm)
{
    write_text(skill() / "SKILL.md", "# Skill\n");
    write_text(skill() / "refs/b.md", "bee");
    std::vector<std::pair<std::string, std::string>> tree { { "SKILL.md", "# Skill\n" }, { "refs/b.md", "bee" } };
    auto const digest = expected_digest(tree);
    EXPECT_EQ(outcome(skill(), digest), "ok");

    auto upper = digest;
    // The first 7 characters are the prefix "sha256:" and stay as they are; only the hexadecimal
    // digits become upper case. The comparison is therefore exact, and the next check shows that
    // the prefix is required too.
    std::ranges::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(outcome(skill(), upper), "template.package.digest_mismatch");
    EXPECT_EQ(outcome(skill(), digest.substr(7)), "template.package.digest_mismatch");

    // A manifest.json inside the skill gets no exemption: adding it changes the digest until the
    // expected list names it as well.
    write_text(skill() / "manifest.json", "{}");
    EXPECT_EQ(outcome(skill(), digest), "template.package.digest_mismatch");
    tree.emplace_back("manifest.json", "{}");
    EXPECT_EQ(outcome(skill(), expected_digest(tree)), "ok");
    // "bea" is as long as "bee", so path and size stay equal and only the hash of the content can
    // reveal the change.
    write_text(skill() / "refs/b.md", "bea");
    EXPECT_EQ(outcome(skill(), expected_digest(tree)), "template.package.digest_mismatch");
}

} // namespace skill_tree_test
