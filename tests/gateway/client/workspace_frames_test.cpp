/*
 * Checks the git commands for a workspace: probing it, diffing a file and scanning for
 * repositories. The first test pins a complete frame, and the others give expect_frames the
 * command name and params alone. Folders are trimmed and dropped when blank, while file paths and
 * exclusions keep their spaces.
 */
#include "gateway/client/workspace_frames.h"

#include "frame_expectations.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace gateway_client;
using frame_expectations::COMMAND_ID;
using frame_expectations::expect_frames;
using frame_expectations::ok;
using std::nullopt;

TEST(WorkspaceFrames, ProbeIsWrittenAsOneCompactLineWithSortedKeys)
{
    // The frame id is "frame_" followed by the command id, which is also repeated inside the
    // payload.
    Json const frame = build_workspace_probe_frame(" /root ", "/w", true, COMMAND_ID);
    EXPECT_EQ(frame.dump(),
              R"({"commandId":"cmd_test_42","id":"frame_cmd_test_42","payload":{"id":"cmd_test_42",)"
              R"("name":"git.probe_workspace","params":{"knownDeleted":true,"rootPath":"/root","workDir":"/w"},)"
              R"("protocolVersion":"1"},"protocolVersion":"1","type":"command"})");
}

TEST(WorkspaceFrames, ProbeDiffAndChanges)
{
    // knownDeleted is written when true and omitted when false, so its absence means false. With
    // nothing given, params is still an empty object. The file path is a required value and stays
    // even when empty.
    expect_frames({
        { "probe: known-deleted clear is not written",
          [] { return ok(build_workspace_probe_frame("/r", " ", false, COMMAND_ID)); }, "git.probe_workspace",
          R"({"rootPath":"/r"})" },
        { "probe: nothing given", [] { return ok(build_workspace_probe_frame(nullopt, nullopt, false, COMMAND_ID)); },
          "git.probe_workspace", "{}" },
        { "diff: empty file path is written",
          [] { return ok(build_workspace_git_diff_frame(" /r ", "", COMMAND_ID)); }, "git.workspace_diff",
          R"({"filePath":"","rootPath":"/r"})" },
        { "diff: padded file path is written unchanged",
          [] { return ok(build_workspace_git_diff_frame(nullopt, " src/a.cpp ", COMMAND_ID)); },
          "git.workspace_diff", R"({"filePath":" src/a.cpp "})" },
    });
}

TEST(WorkspaceFrames, RepositoryScans)
{
    expect_frames({
        { "scan: blank exclusions dropped, the kept one untrimmed, depth 0 written",
          [] {
              // Depth 0 counts as given, so the builder must test for presence and not for a
              // non-zero value. Blank exclusions go, but " node_modules " keeps its spaces.
              return ok(build_scan_workspace_repos_frame(
                  " /ws ", " /w ", 0u, std::vector<std::string> { " node_modules ", "", "   " }, false, COMMAND_ID));
          },
          "git.scan_workspace_repos",
          R"({"exclude":[" node_modules "],"maxDepth":0,"workDir":"/w","workspaceRoot":"/ws"})" },
        { "scan: only blank exclusions omit exclude",
          [] {
              // When filtering leaves no exclusion, the key is omitted instead of being written as
              // an empty array.
              return ok(build_scan_workspace_repos_frame(
                  "/ws", nullopt, nullopt, std::vector<std::string> { " ", "\t" }, false, COMMAND_ID));
          },
          "git.scan_workspace_repos", R"({"workspaceRoot":"/ws"})" },
        { "scan: order and repeats of exclusions kept",
          [] {
              // 4294967295 is the largest 32-bit unsigned value and must not turn into -1 on the
              // way. Repeats stay, so the list is neither sorted nor made unique.
              return ok(build_scan_workspace_repos_frame(nullopt, nullopt, 4294967295u,
                                                         std::vector<std::string> { "b", "a", "b" }, false,
                                                         COMMAND_ID));
          },
          "git.scan_workspace_repos", R"({"exclude":["b","a","b"],"maxDepth":4294967295})" },
        { "inventory scan: other name, same params",
          [] {
              // The same input as the first row with the flag set: true changes the command name
              // and nothing in the params.
              return ok(build_scan_workspace_repos_frame(
                  " /ws ", " /w ", 0u, std::vector<std::string> { " node_modules ", "", "   " }, true, COMMAND_ID));
          },
          "git.scan_repo_inventory",
          R"({"exclude":[" node_modules "],"maxDepth":0,"workDir":"/w","workspaceRoot":"/ws"})" },
        { "inventory scan: nothing given",
          [] { return ok(build_scan_workspace_repos_frame(nullopt, nullopt, nullopt, nullopt, true, COMMAND_ID)); },
          "git.scan_repo_inventory", "{}" },
    });
}

} // namespace
