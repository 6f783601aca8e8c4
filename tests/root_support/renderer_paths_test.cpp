/*
 * Pins down the path helpers that the access rules rest on, mostly with tables of inputs and
 * expected answers. Splitting off the final name and comparing a path with a root work on the text
 * alone, so those tests need no files. The two normalized forms are tried on real folders and
 * links: one needs the whole path to exist, the other also accepts a new name below an existing
 * parent.
 */
#include "root_support/renderer_paths.h"

#include "renderer_fs_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace renderer_fs_test {
namespace {

using renderer_fs::FinalName;

TEST(SplitFinalName, SplitsLexicallyAndRefusesPathsWithoutAName)
{
    struct Row {
        char const* path;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // A trailing slash or `.` is dropped, so "/a/b/." still gives the name "b", while a final `..`
    // names nothing and gives no result. A `..` inside the parent stays: "rel/../name" keeps
    // "rel/.." because collapsing it could be wrong when `rel` is a link.
    Row const rows[] = {
        {"/a/b/c.txt", std::pair{"/a/b", "c.txt"}},
        {"/a/b/", std::pair{"/a", "b"}},
        {"/a/b/.", std::pair{"/a", "b"}},
        {"/a//b", std::pair{"/a", "b"}},
        {"/top", std::pair{"/", "top"}},
        {"name", std::pair{".", "name"}},
        {"rel/name", std::pair{"rel", "name"}},
        {"rel/../name", std::pair{"rel/..", "name"}},
        {"/a/..", std::nullopt},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        auto split = renderer_fs::split_final_name(row.path);
        // Asserted, not just expected, because the lines below read both optionals.
        ASSERT_EQ(split.has_value(), row.expected.has_value());
        if (!split)
            continue;
        EXPECT_EQ(split->parent, row.expected->first);
        EXPECT_EQ(split->name, row.expected->second);
    }
}

TEST(PathWithin, ComparesWholeComponents)
{
    struct Row {
        char const* root;
        char const* path;
        bool within;
    };
    // "/a/bc" starts with the text "/a/b" but is a sibling, which a plain prefix test would let
    // in. Letter case counts, and a relative path is not within an absolute root.
    Row const rows[] = {
        {"/a/b", "/a/b", true},
        {"/a/b", "/a/b/c", true},
        {"/a/b", "/a/b/c/d.txt", true},
        {"/a/b", "/a/bc", false},
        {"/a/b", "/a", false},
        {"/a/b", "/A/b/c", false},
        {"/", "/anything", true},
        {"/a/b", "a/b/c", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.root) + " ? " + row.path);
        EXPECT_EQ(renderer_fs::path_within(row.root, row.path), row.within);
    }
}

using NormalizeTest = RendererFsTest;

TEST_F(NormalizeTest, ExistingFormResolvesLinksAndTrims)
{
    write_text(outside / "real.txt", "x");
    fs::create_symlink(outside / "real.txt", outside / "link.txt");

    EXPECT_EQ(renderer_fs::normalize_existing_path("  " + (outside / "link.txt").string() + "\t\n"),
              (outside / "real.txt").string());
    // `sub` does not exist, so the path fails even though dropping `sub/..` from the text would
    // lead to a real file.
    EXPECT_EQ(renderer_fs::normalize_existing_path((outside / "sub" / ".." / "real.txt").string()).error(),
              "resolve path failed: No such file or directory (os error 2)");
    EXPECT_EQ(renderer_fs::normalize_existing_path((outside / "." / "real.txt").string()), (outside / "real.txt").string());
    // Trimming covers more than ASCII blanks: the three bytes between the spaces count as blank
    // too, which leaves nothing.
    EXPECT_EQ(renderer_fs::normalize_existing_path(" \xE3\x80\x80 ").error(), "path is required");
    EXPECT_EQ(renderer_fs::normalize_existing_path((outside / "missing").string()).error(),
              "resolve path failed: No such file or directory (os error 2)");
}

TEST_F(NormalizeTest, RequestedFormJoinsTheCanonicalParentWithTheNameAsWritten)
{
    fs::create_directories(outside / "real");
    fs::create_directory_symlink(outside / "real", outside / "alias");

    // `new.txt` does not exist. Only the link in the parent is resolved and the name is added
    // unchanged.
    EXPECT_EQ(renderer_fs::normalize_requested_path((outside / "alias" / "new.txt").string()),
              (outside / "real" / "new.txt").string());
    // When the last component is itself a link to something that exists, it is followed as well.
    EXPECT_EQ(renderer_fs::normalize_requested_path((outside / "alias").string()), (outside / "real").string());
    EXPECT_EQ(renderer_fs::normalize_requested_path((outside / "gone" / "new.txt").string()).error(),
              "resolve path parent failed: No such file or directory (os error 2)");
    // `gone` is missing too, but a path ending in `..` has no name, and that is the error
    // reported.
    EXPECT_EQ(renderer_fs::normalize_requested_path((outside / "gone" / "..").string()).error(), "path is required");
    EXPECT_EQ(renderer_fs::normalize_requested_path("   ").error(), "path is required");
}

} // namespace
} // namespace renderer_fs_test
