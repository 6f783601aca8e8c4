/*
 * Checks the git command frames: branch and repository commands, worktree commands that cannot
 * fail, and session worktree commands that can refuse. Table rows hold a lambda that builds the
 * frame, which expect_frames or expect_refusals then runs and compares with the expected params or
 * error text. Builders that return a plain frame are wrapped in ok() so that they fit the same row
 * type. Folder texts are trimmed and left out when blank, whereas branch names and the path of a
 * worktree to delete go through as given.
 */
#include "gateway/client/git_frames.h"

#include "frame_expectations.h"

#include <gtest/gtest.h>

namespace {

using namespace gateway_client;
using frame_expectations::COMMAND_ID;
using frame_expectations::expect_frames;
using frame_expectations::expect_refusals;
using frame_expectations::ok;
using std::nullopt;

// The table tests compare parsed JSON and so ignore key order and spacing. This one compares the
// exact text, which is what would change if the serialization did.
TEST(GitFrames, CreateBranchIsWrittenAsOneCompactLineWithSortedKeys)
{
    // The padded branch name and padded root path are treated differently: " feature/x " keeps its
    // spaces, while "  /repo " becomes "/repo". The absent work folder adds no key.
    Json const frame = build_create_branch_frame(" feature/x ", "  /repo ", nullopt, true, COMMAND_ID);
    // The command identifier is used three times: as it stands in commandId and payload.id, and
    // with the prefix "frame_" in the outer id.
    EXPECT_EQ(frame.dump(),
              R"({"commandId":"cmd_test_42","id":"frame_cmd_test_42","payload":{"id":"cmd_test_42",)"
              R"("name":"git.create_branch","params":{"branchName":" feature/x ","requireClean":true,)"
              R"("rootPath":"/repo"},"protocolVersion":"1"},"protocolVersion":"1","type":"command"})");
}

TEST(GitFrames, BranchAndRepositoryFrames)
{
    // The lambdas need no capture because COMMAND_ID is a namespace-scope constant. They run
    // inside expect_frames after the row label is put in scope, so a failure names its row. A
    // failed build ends the helper there, and later rows are not run.
    expect_frames({
        { "create branch: flag clear leaves requireClean out, both folders written",
          [] { return ok(build_create_branch_frame("main", "/r", " /w ", false, COMMAND_ID)); },
          "git.create_branch", R"({"branchName":"main","rootPath":"/r","workDir":"/w"})" },
        { "create branch: a blank root path writes no rootPath and no substitute",
          [] { return ok(build_create_branch_frame("b", " \t", nullopt, true, COMMAND_ID)); }, "git.create_branch",
          R"({"branchName":"b","requireClean":true})" },
        { "create branch: blank branch name passes unchanged",
          [] { return ok(build_create_branch_frame("  ", nullopt, nullopt, false, COMMAND_ID)); },
          "git.create_branch", R"({"branchName":"  "})" },
        { "init repo: both folders trimmed",
          [] { return ok(build_init_git_repo_frame(" /r", "/w\n", COMMAND_ID)); }, "git.init_repo",
          R"({"rootPath":"/r","workDir":"/w"})" },
        { "init repo: nothing given", [] { return ok(build_init_git_repo_frame(nullopt, "", COMMAND_ID)); },
          "git.init_repo", "{}" },
        { "switch branch: padded name unchanged, folders trimmed",
          [] { return ok(build_switch_branch_frame(" dev ", "\u3000/r\u3000", " /w", COMMAND_ID)); },
          "git.switch_branch", R"({"branchName":" dev ","rootPath":"/r","workDir":"/w"})" },
        { "switch branch: empty name", [] { return ok(build_switch_branch_frame("", nullopt, nullopt, COMMAND_ID)); },
          "git.switch_branch", R"({"branchName":""})" },
    });
}

// These builders have no refusal path: even an empty worktree path produces a frame with
// "worktreePath":"". Checking such input is therefore left to whoever receives the frame or calls
// the builder.
TEST(GitFrames, WorktreeFramesThatNeverFail)
{
    // The folder arguments come in the order repository root, project root, work folder. The
    // delete builder takes the worktree path before them and the force flag after them. All the
    // texts are strings, so swapped arguments would still compile; the distinct values in the rows
    // expose a swap.
    expect_frames({
        { "create worktree: every text trimmed",
          [] { return ok(build_create_worktree_frame(" /repo", "/proj ", " /w ", " main ", " wt ", COMMAND_ID)); },
          "git.create_worktree",
          R"({"baseRef":"main","name":"wt","projectRoot":"/proj","repoRoot":"/repo","workDir":"/w"})" },
        { "create worktree: blanks and absences leave keys out",
          [] { return ok(build_create_worktree_frame(nullopt, " ", nullopt, "", "x", COMMAND_ID)); },
          "git.create_worktree", R"({"name":"x"})" },
        { "delete worktree: path as given, force only when set",
          [] { return ok(build_delete_worktree_frame(" /wt ", "/repo", " ", " /w", true, COMMAND_ID)); },
          "git.delete_worktree", R"({"force":true,"repoRoot":"/repo","workDir":"/w","worktreePath":" /wt "})" },
        { "delete worktree: force clear is not written as false",
          [] { return ok(build_delete_worktree_frame("", nullopt, "/p", nullopt, false, COMMAND_ID)); },
          "git.delete_worktree", R"({"projectRoot":"/p","worktreePath":""})" },
    });
}

// Here the session identifier, and for the ensure command the work folder too, is required, so the
// builders return an expected value themselves and need no ok() wrapper. The discard flag is
// written even when false, unlike requireClean and force in the other commands, which appear only
// when true.
TEST(GitFrames, SessionWorktreeFrames)
{
    expect_frames({
        { "ensure worktree: required texts trimmed, every optional text trimmed",
          [] {
              // The ten texts are, in order, session, work folder, project root, title, base ref,
              // branch mode, branch name, base branch, branch prefix and worktree prefix. Each has
              // its own value, so two swapped arguments would show up under the wrong keys.
              return build_worktree_ensure_frame(" s1 ", " /w ", " /p ", " Title ", " HEAD ", " new ", " br ",
                                                 " main ", " kelvo/ ", " wt- ", COMMAND_ID);
          },
          "git.ensure_worktree",
          R"({"baseBranch":"main","baseRef":"HEAD","branchMode":"new","branchName":"br","branchPrefix":"kelvo/",)"
          R"("projectRoot":"/p","sessionId":"s1","title":"Title","workDir":"/w","worktreePrefix":"wt-"})" },
        { "ensure worktree: blank optionals, including branchName, are left out",
          [] {
              // Branch name is optional in this command and vanishes when blank, in contrast to
              // the create and switch commands, which write even a blank one.
              return build_worktree_ensure_frame("s1", "/w", " ", nullopt, "", nullopt, "  ", nullopt, "\t",
                                                 nullopt, COMMAND_ID);
          },
          "git.ensure_worktree", R"({"sessionId":"s1","workDir":"/w"})" },
        { "merge worktree",
          [] { return build_git_worktree_frame("git.merge_worktree", "git.merge_worktree sessionId", " s1 ", COMMAND_ID); },
          "git.merge_worktree", R"({"sessionId":"s1"})" },
        { "worktree status",
          [] { return build_git_worktree_frame("git.worktree_status", "git.worktree_status sessionId", "s2", COMMAND_ID); },
          "git.worktree_status", R"({"sessionId":"s2"})" },
        { "discard worktree: false is written",
          [] { return build_worktree_discard_frame(" s3", false, COMMAND_ID); }, "git.discard_worktree",
          R"({"discardChanges":false,"sessionId":"s3"})" },
        { "discard worktree: true is written", [] { return build_worktree_discard_frame("s3", true, COMMAND_ID); },
          "git.discard_worktree", R"({"discardChanges":true,"sessionId":"s3"})" },
        { "shared session builder with a caller's name and label",
          [] { return build_git_worktree_frame("git.merge_worktree", "custom label", "\u00a0s4", COMMAND_ID); },
          "git.merge_worktree", R"({"sessionId":"s4"})" },
    });
}

// The first failing check decides the text, so a row that breaks two rules also fixes the order of
// the checks. Refusals start with the label of the field, which the shared session builder takes
// from its caller separately from the command name.
TEST(GitFrames, RequiredSessionTextsAreRefusedInOrder)
{
    expect_refusals({
        { "ensure: blank session and blank folder report the session first",
          [] {
              // Both required texts are blank, yet only the session is reported. Testing the
              // folder first would change this message.
              return build_worktree_ensure_frame(" ", " ", "/p", nullopt, nullopt, nullopt, nullopt, nullopt,
                                                 nullopt, nullopt, COMMAND_ID);
          },
          "git.ensure_worktree sessionId must be a non-empty string" },
        { "ensure: absent session",
          [] {
              return build_worktree_ensure_frame(nullopt, "/w", nullopt, nullopt, nullopt, nullopt, nullopt,
                                                 nullopt, nullopt, nullopt, COMMAND_ID);
          },
          "git.ensure_worktree sessionId must be a non-empty string" },
        { "ensure: valid session, blank folder",
          [] {
              // A lone newline counts as blank, and the valid session lets the check reach the
              // folder.
              return build_worktree_ensure_frame("s1", "\n", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt,
                                                 nullopt, nullopt, COMMAND_ID);
          },
          "git.ensure_worktree workDir must be a non-empty string" },
        { "ensure: valid session, absent folder",
          [] {
              return build_worktree_ensure_frame("s1", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt,
                                                 nullopt, nullopt, nullopt, COMMAND_ID);
          },
          "git.ensure_worktree workDir must be a non-empty string" },
        { "merge: blank",
          [] { return build_git_worktree_frame("git.merge_worktree", "git.merge_worktree sessionId", "  ", COMMAND_ID); },
          "git.merge_worktree sessionId must be a non-empty string" },
        { "status: absent",
          [] { return build_git_worktree_frame("git.worktree_status", "git.worktree_status sessionId", nullopt, COMMAND_ID); },
          "git.worktree_status sessionId must be a non-empty string" },
        { "discard: blank", [] { return build_worktree_discard_frame("\u2028", true, COMMAND_ID); },
          "git.discard_worktree sessionId must be a non-empty string" },
        { "shared builder: the caller's label",
          [] { return build_git_worktree_frame("git.merge_worktree", "my.frame sessionId", "", COMMAND_ID); },
          "my.frame sessionId must be a non-empty string" },
    });
}

} // namespace
