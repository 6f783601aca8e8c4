/*
 * Checks the two commands that change what the renderer may touch: one adds read grants, the other
 * sets the single write root. The tests run the command bodies through the fixture and then ask
 * the read and write guards, which look at the same access state, what has become allowed. Grants
 * add up, while a new write root takes the place of the old one.
 */
#include "root_support/renderer_fs_guards.h"

#include "renderer_fs_fixture.h"

#include <gtest/gtest.h>

namespace renderer_fs_test {
namespace {

using renderer_fs::AllowMissing;
using renderer_fs::ensure_renderer_read_access;
using renderer_fs::ensure_renderer_write_access;

class GrantCommandsTest : public RendererFsTest {
protected:
    // The path must exist, since a missing one is refused here just like a denied one.
    bool readable(fs::path const& path)
    {
        return ensure_renderer_read_access(access(), path.string(), AllowMissing::No).has_value();
    }
};

TEST_F(GrantCommandsTest, GrantsAccumulateAndAFailureKeepsWhatCameBefore)
{
    write_text(outside / "one.txt", "1");
    write_text(outside / "two.txt", "2");
    write_text(outside / "three.txt", "3");
    // An item without recursive is accepted.
    ASSERT_TRUE(call("renderer_fs_allow_paths", Json{{"items", Json::array({Json{{"path", (outside / "one.txt").string()}}})}}));

    // Items are taken in order: the blank path is passed over, null stands for no recursive, the
    // missing file ends the call, and three.txt is not reached. What was granted up to then stays.
    auto items = Json::array({
        Json{{"path", "   "}},
        Json{{"path", (outside / "two.txt").string()}, {"recursive", nullptr}},
        Json{{"path", (outside / "missing.txt").string()}},
        Json{{"path", (outside / "three.txt").string()}},
    });
    EXPECT_EQ(error_of("renderer_fs_allow_paths", Json{{"items", items}}),
              "resolve path failed: No such file or directory (os error 2)");
    EXPECT_TRUE(readable(outside / "one.txt"));
    EXPECT_TRUE(readable(outside / "two.txt"));
    EXPECT_FALSE(readable(outside / "three.txt"));

    // An empty list is no way to revoke: it succeeds and changes nothing.
    EXPECT_EQ(value_of("renderer_fs_allow_paths", Json{{"items", Json::array()}}), Json());
    EXPECT_TRUE(readable(outside / "one.txt"));
}

TEST_F(GrantCommandsTest, RecursiveDecidesBetweenTheFolderAloneAndEverythingWithin)
{
    write_text(outside / "flat" / "a.txt", "a");
    write_text(outside / "deep" / "b" / "c.txt", "c");
    // Blanks around the path are trimmed and an unknown key does no harm.
    auto items = Json::array({
        Json{{"path", " " + (outside / "flat").string() + " "}, {"recursive", false}, {"ignored", 1}},
        Json{{"path", (outside / "deep").string()}, {"recursive", true}},
    });
    EXPECT_EQ(value_of("renderer_fs_allow_paths", Json{{"items", items}}), Json());

    EXPECT_TRUE(readable(outside / "flat"));
    EXPECT_FALSE(readable(outside / "flat" / "a.txt"));
    EXPECT_TRUE(readable(outside / "deep" / "b" / "c.txt"));
    // Listing a non-recursively granted folder works; reading inside it does not.
    EXPECT_EQ(value_of("renderer_fs_read_dir", Json{{"path", (outside / "flat").string()}}).size(), 1u);
    EXPECT_EQ(error_of("renderer_fs_read_file", Json{{"path", (outside / "flat" / "a.txt").string()}}),
              "renderer fs access denied");
}

TEST_F(GrantCommandsTest, WorkspaceRootIsReplacedAndCleared)
{
    fs::create_directories(outside / "first");
    fs::create_directories(outside / "second");
    // new.txt is never created; the guard accepts a new name in an existing folder.
    auto writable = [&](fs::path const& path) {
        return ensure_renderer_write_access(access(), (path / "new.txt").string()).has_value();
    };

    set_write_root(outside / "first");
    EXPECT_TRUE(writable(outside / "first"));

    EXPECT_EQ(error_of("renderer_fs_set_workspace_root", Json{{"path", (outside / "gone").string()}}),
              "resolve path failed: No such file or directory (os error 2)");
    // The path is resolved before the old root is given up, so a failed call leaves it in force.
    EXPECT_TRUE(writable(outside / "first"));

    set_write_root(outside / "second");
    EXPECT_FALSE(writable(outside / "first"));
    EXPECT_TRUE(writable(outside / "second"));

    for (auto const& cleared : {Json{{"path", nullptr}}, Json::object(), Json{{"path", " \t"}}}) {
        SCOPED_TRACE(cleared.dump());
        // Set again in each round; otherwise the second form would find the root already cleared
        // and prove nothing.
        set_write_root(outside / "second");
        EXPECT_EQ(value_of("renderer_fs_set_workspace_root", cleared), Json());
        EXPECT_FALSE(writable(outside / "second"));
    }
}

TEST_F(GrantCommandsTest, AFileAsWriteRootAllowsThatFileOnly)
{
    write_text(outside / "notes.txt", "old");
    set_write_root(outside / "notes.txt");
    EXPECT_TRUE(ensure_renderer_write_access(access(), (outside / "notes.txt").string()).has_value());
    EXPECT_FALSE(ensure_renderer_write_access(access(), (outside / "other.txt").string()).has_value());
}

} // namespace
} // namespace renderer_fs_test
