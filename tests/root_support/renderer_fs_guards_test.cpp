/*
 * Checks the guards that decide whether the renderer may read or write a path, and the stricter
 * one for template attachments. Each test builds a small tree, sets grants or a write root through
 * the commands, and calls a guard on the same access state. A guard answers the resolved path or
 * an error text, and the tests compare either one exactly. Reading follows the grants, writing
 * follows the write root, and certain data folders under HOME allow both.
 */
#include "root_support/renderer_fs_guards.h"
#include "root_support/template_attachment_guard.h"

#include "renderer_fs_fixture.h"

#include <gtest/gtest.h>

namespace renderer_fs_test {
namespace {

using renderer_fs::AllowMissing;
using renderer_fs::ensure_renderer_read_access;
using renderer_fs::ensure_renderer_write_access;

// Reading and writing are refused in different words, so a check also shows which rule spoke.
constexpr char const* GUARD_DENIED = "renderer fs access denied";
constexpr char const* GUARD_WRITE_DENIED = "renderer fs write access denied";
constexpr char const* POISONED = "renderer fs access lock poisoned";

using ReadRuleTest = RendererFsTest;

TEST_F(ReadRuleTest, ExactGrantsAllowThePathOnlyAndRecursiveGrantsEverythingWithin)
{
    write_text(outside / "exact" / "inner.txt", "x");
    write_text(outside / "tree" / "deep" / "inner.txt", "x");
    write_text(outside / "treeish" / "inner.txt", "x");
    write_text(outside / "file.txt", "x");
    grant(outside / "exact", false);
    grant(outside / "tree", true);
    // Recursive on a plain file simply grants that file.
    grant(outside / "file.txt", true);

    struct Row {
        fs::path path;
        bool allowed;
    };
    // treeish only shares its first letters with the granted tree: paths are matched by whole
    // components, not as text. The last row shows that a grant does not reach up to the parent.
    Row const rows[] = {
        {outside / "exact", true},
        {outside / "exact" / "inner.txt", false},
        {outside / "tree", true},
        {outside / "tree" / "deep" / "inner.txt", true},
        {outside / "treeish" / "inner.txt", false},
        {outside / "file.txt", true},
        {outside, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path.string());
        auto result = ensure_renderer_read_access(access(), row.path.string(), AllowMissing::No);
        // Equality with a string holds only for a result that has a value, so this checks the
        // permission and the path together.
        if (row.allowed)
            EXPECT_EQ(result, row.path.string());
        else
            EXPECT_EQ(result.error(), GUARD_DENIED);
    }
}

// One link leads out of the granted folder and is refused; the other lies outside, leads in and is
// allowed. The answer is the target's path, not the link's.
TEST_F(ReadRuleTest, LinksAreJudgedByTheirTargets)
{
    write_text(outside / "granted" / "own.txt", "x");
    write_text(outside / "secret" / "key.txt", "x");
    grant(outside / "granted", true);
    fs::create_symlink(outside / "secret" / "key.txt", outside / "granted" / "escape.txt");
    fs::create_directories(outside / "elsewhere");
    fs::create_symlink(outside / "granted" / "own.txt", outside / "elsewhere" / "way-in.txt");

    EXPECT_EQ(ensure_renderer_read_access(access(), (outside / "granted" / "escape.txt").string(), AllowMissing::No)
                  .error(),
              GUARD_DENIED);
    EXPECT_EQ(ensure_renderer_read_access(access(), (outside / "elsewhere" / "way-in.txt").string(), AllowMissing::No),
              (outside / "granted" / "own.txt").string());
}

TEST_F(ReadRuleTest, AllowMissingAcceptsANewNameInAnAllowedFolder)
{
    write_text(outside / "granted" / "doomed.txt", "x");
    grant(outside / "granted", true);
    // Granted while the file still exists, because granting resolves the path and fails on a
    // missing one.
    grant(outside / "granted" / "doomed.txt", false);
    fs::remove(outside / "granted" / "doomed.txt");

    // With a missing last name the folder is resolved and judged instead, and the name is put back
    // on the answer.
    EXPECT_EQ(ensure_renderer_read_access(access(), (outside / "granted" / "new.txt").string(), AllowMissing::Yes),
              (outside / "granted" / "new.txt").string());
    EXPECT_EQ(ensure_renderer_read_access(access(), (outside / "granted" / "doomed.txt").string(), AllowMissing::No)
                  .error(),
              "resolve path failed: No such file or directory (os error 2)");
    EXPECT_EQ(ensure_renderer_read_access(access(), (outside / "granted" / "doomed.txt").string(), AllowMissing::Yes),
              (outside / "granted" / "doomed.txt").string());
    // Only the last name may be missing. Here the folder itself does not exist, so resolving fails
    // before any grant is looked at.
    EXPECT_EQ(ensure_renderer_read_access(access(), (outside / "granted" / "no" / "x").string(), AllowMissing::Yes)
                  .error(),
              "resolve path parent failed: No such file or directory (os error 2)");
    EXPECT_EQ(ensure_renderer_read_access(access(), (outside / "new.txt").string(), AllowMissing::Yes).error(), GUARD_DENIED);
}

// Write access does not imply read access: the file lies in the write root and still cannot be
// read without a grant.
TEST_F(ReadRuleTest, TheWriteRootGrantsNoReading)
{
    write_text(outside / "ws" / "a.txt", "x");
    set_write_root(outside / "ws");
    EXPECT_EQ(ensure_renderer_read_access(access(), (outside / "ws" / "a.txt").string(), AllowMissing::No).error(),
              GUARD_DENIED);
}

using BuiltinRootTest = RendererFsTest;

TEST_F(BuiltinRootTest, DataFoldersUnderHomeAreReadableAndWritableOnlyWhileTheyExist)
{
    for (auto folder : {".kelvo-enterprise", ".kelvo-test", ".kelvo-enterprise-test", ".kelvo-templates"}) {
        SCOPED_TRACE(folder);
        auto file = home / folder / "data.json";
        // The folder does not exist yet, but its parent does, so the path resolves and the refusal
        // comes from the rule itself.
        EXPECT_EQ(ensure_renderer_write_access(access(), (home / folder).string()).error(), GUARD_WRITE_DENIED);
        // Creates the folder too. The checks below then pass on the same access state, so the
        // built-in roots are looked up at each decision and not fixed beforehand.
        write_text(file, "{}");
        EXPECT_EQ(ensure_renderer_read_access(access(), file.string(), AllowMissing::No), file.string());
        EXPECT_EQ(ensure_renderer_write_access(access(), (home / folder / "new.json").string()),
                  (home / folder / "new.json").string());
        EXPECT_EQ(ensure_renderer_write_access(access(), (home / folder).string()), (home / folder).string());
    }
}

// Neither a similar name nor lying under HOME is enough to be a root, and HOME itself is none
// either.
TEST_F(BuiltinRootTest, PlainKelvoFolderIsNoRootWhileTheAppHomeIsAnotherFolder)
{
    write_text(home / ".kelvo" / "data.json", "{}");
    write_text(home / ".kelvo-other" / "data.json", "{}");
    EXPECT_EQ(ensure_renderer_read_access(access(), (home / ".kelvo" / "data.json").string(), AllowMissing::No).error(),
              GUARD_DENIED);
    EXPECT_EQ(
        ensure_renderer_read_access(access(), (home / ".kelvo-other" / "data.json").string(), AllowMissing::No).error(),
        GUARD_DENIED);
    EXPECT_EQ(ensure_renderer_read_access(access(), home.string(), AllowMissing::No).error(), GUARD_DENIED);
}

using WriteRuleTest = RendererFsTest;

TEST_F(WriteRuleTest, OnlyTheWriteRootAndBuiltinRootsAreWritable)
{
    fs::create_directories(outside / "ws" / "sub");
    fs::create_directories(outside / "wsx");
    write_text(outside / "granted" / "a.txt", "x");
    // A read grant, made to show further down that it opens nothing for writing.
    grant(outside / "granted", true);

    // The same folder becomes writable right after this, so the refusal comes from the missing
    // write root alone.
    EXPECT_EQ(ensure_renderer_write_access(access(), (outside / "ws" / "a.txt").string()).error(), GUARD_WRITE_DENIED);
    set_write_root(outside / "ws");
    EXPECT_EQ(ensure_renderer_write_access(access(), (outside / "ws").string()), (outside / "ws").string());
    EXPECT_EQ(ensure_renderer_write_access(access(), (outside / "ws" / "sub" / "new.txt").string()),
              (outside / "ws" / "sub" / "new.txt").string());
    // wsx begins like ws but is a folder of its own.
    EXPECT_EQ(ensure_renderer_write_access(access(), (outside / "wsx" / "new.txt").string()).error(), GUARD_WRITE_DENIED);
    EXPECT_EQ(ensure_renderer_write_access(access(), (outside / "granted" / "a.txt").string()).error(), GUARD_WRITE_DENIED);
    // Lies within the write root, yet the parent folder must already exist; the error is about
    // resolving, not about access.
    EXPECT_EQ(ensure_renderer_write_access(access(), (outside / "ws" / "no" / "new.txt").string()).error(),
              "resolve path parent failed: No such file or directory (os error 2)");
}

TEST_F(WriteRuleTest, APoisonedLockRefusesEveryDecision)
{
    // Lies in a built-in root and would be readable without a grant, so the refusal below can only
    // come from the lock.
    write_text(home / ".kelvo-enterprise" / "data.json", "{}");
    // There is nothing to undo afterwards, as SetUp makes new access state for each test.
    access().grants().poison_for_test();
    EXPECT_EQ(ensure_renderer_read_access(access(), (home / ".kelvo-enterprise" / "data.json").string(),
                                          AllowMissing::No)
                  .error(),
              POISONED);
    EXPECT_EQ(ensure_renderer_write_access(access(), (home / ".kelvo-enterprise" / "new.json").string()).error(),
              POISONED);
    EXPECT_EQ(error_of("renderer_fs_allow_paths", Json{{"items", Json::array({Json{{"path", outside.string()}}})}}),
              POISONED);
    // Clearing the root needs the lock just as setting it does.
    EXPECT_EQ(error_of("renderer_fs_set_workspace_root", Json{{"path", nullptr}}), POISONED);
    // A normalisation error comes first: it needs no lock.
    EXPECT_EQ(ensure_renderer_write_access(access(), "  ").error(), "path is required");
}

using AttachmentGuardTest = RendererFsTest;

// The read guard follows links and judges the target. This one refuses a link even when the target
// is granted, whether it is the file itself, a folder inside the grant or a folder above it.
TEST_F(AttachmentGuardTest, RefusesLinksAnywhereOnThePathEvenIntoGrantedFolders)
{
    write_text(outside / "granted" / "sub" / "pic.png", "png");
    grant(outside / "granted", true);
    fs::create_directory_symlink(outside / "granted" / "sub", outside / "granted" / "alias");
    fs::create_symlink(outside / "granted" / "sub" / "pic.png", outside / "granted" / "pic-link.png");
    fs::create_directory_symlink(outside / "granted", outside / "granted-alias");
    write_text(outside / "private.png", "png");

    struct Row {
        std::string path;
        std::string expected; // the canonical path, or the error code
    };
    // A missing file gets the same code as one without a grant, so the answer does not tell them
    // apart. A relative path is refused as well, although its end matches a granted file.
    Row const rows[] = {
        {(outside / "granted" / "sub" / "pic.png").string(), (outside / "granted" / "sub" / "pic.png").string()},
        {(outside / "granted" / "alias" / "pic.png").string(), "template.package.symlink_forbidden"},
        {(outside / "granted" / "pic-link.png").string(), "template.package.symlink_forbidden"},
        {(outside / "granted-alias" / "sub" / "pic.png").string(), "template.package.symlink_forbidden"},
        {(outside / "granted" / "sub" / "missing.png").string(), "template.package.attachment_access_denied"},
        {(outside / "private.png").string(), "template.package.attachment_access_denied"},
        {"granted/sub/pic.png", "template.package.attachment_access_denied"},
        {"", "template.package.attachment_access_denied"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        // states() holds the same access object that grant() wrote to.
        auto result = renderer_fs::authorize_template_attachment_read(states(), row.path);
        EXPECT_EQ(result ? *result : result.error(), row.expected);
    }
}

// A plain TEST, because the fixture would register the access state. Without that state the guard
// answers with its ordinary denial, even for a folder that exists.
TEST(AttachmentGuardWithoutState, IsRefused)
{
    SharedStates empty;
    EXPECT_EQ(renderer_fs::authorize_template_attachment_read(empty, "/tmp").error(),
              "template.package.attachment_access_denied");
}

} // namespace
} // namespace renderer_fs_test
