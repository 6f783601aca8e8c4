// The git, worktree, template-dependency, probe and scan commands against the fake Gateway under Node.js: through
// kelvo-invoke, the frames each call sends (name, params, identifier, no trace identifier) and what it answers,
// the refusals that send nothing but spend an identifier, the Gateway's error texts and a disabled Gateway; in
// the program's own backend, one real run of each time-out, after which the registry holds nothing and a late
// reply reaches nobody.
#include "core/command_state/pending_response_registries.h"
#include "support/answer_value.h"
#include "app/run/backend.h"
#include "gateway/runtime/gateway_app.h"
#include "gateway/runtime/line_reader.h"
#include "gateway/runtime/stdin_writer.h"
#include "gateway/runtime/supervisor.h"
#include "logging/log_batch_writer.h"
#include "runtime/runtime.h"
#include "shell/headless_shell.h"
#include "support/program_runner.h"

#include "gateway/runtime/gateway_test_support.h"
#include "gateway/runtime/kelvo_invoke_process.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <span>

using namespace gateway_test;

namespace {

// The fake puts the identifier of the frame it read in place of "$commandId", so an echoed answer
// shows which frame it belongs to. The brackets make it a list of actions, here a single reply.
constexpr char const* ECHO_COMMAND_ID = R"([{"reply": {"ok": true, "data": {"echo": "$commandId"}}}])";

// Shared by the tests that run kelvo-invoke and those that run the backend in this process. The
// script and record names must match those in write_script and recorded_frames. The last entry is
// given as 0 rather than left out, so that a value inherited from the environment cannot switch
// the Gateway off.
std::vector<std::pair<std::string, std::string>> gateway_env(TempDir const& home)
{
    return {{"HOME", home.path().string()},
            {"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
            {"FAKE_GATEWAY_SCRIPT", (home / "script.json").string()},
            {"FAKE_GATEWAY_RECORD", (home / "record.jsonl").string()},
            {"KELVO_NODE_BINARY", node_path()},
            {"KELVO_DISABLE_GATEWAY_RUNTIME", "0"}};
}

// Writes the fake's script: `commands` by frame name, every other command answered with the echo of its id.
void write_script(TempDir const& home, Json const& commands)
{
    // Must be written before the Gateway starts, as both callers do. The keys are frame names such
    // as git.list_branches, not command names such as list_git_branches.
    write_file(home / "script.json",
               Json{{"commands", commands}, {"defaultCommand", Json::parse(ECHO_COMMAND_ID)}}.dump());
}

// The command frames the fake has read, in order, without the handshake's.
std::vector<Json> recorded_frames(TempDir const& home)
{
    std::vector<Json> frames;
    // Each record keeps the input line as text, hence the second parse. Only what the fake has
    // read so far is there, so a caller that wants all frames first waits for the reply to the
    // last one.
    for (auto const& record : records_of_kind(home / "record.jsonl", "stdin")) {
        Json frame = Json::parse(record["line"].get<std::string>());
        // One handshake frame left in would pair the frames after it with the wrong rows in
        // run_workspace_rows.
        if (!frame.value("commandId", "").starts_with("cmd_gateway_runtime_"))
            frames.push_back(std::move(frame));
    }
    return frames;
}

// kelvo-invoke over pipes, with the fake Gateway ready before the first call.
class InvokeSession {
public:
    // The script has to exist before the process starts, hence the optional that is filled
    // afterwards. gtest's fatal checks cannot be used in a constructor, so the outcome is kept for
    // the test to assert through ready().
    explicit InvokeSession(Json const& commands = Json::object())
    {
        write_script(m_home, commands);
        m_process.emplace(m_home, gateway_env(m_home));
        m_ready = m_process->read_event("gateway:ready").has_value();
    }

    bool ready() const { return m_ready; }
    TempDir const& home() const { return m_home; }

    // One call, answered before the next is sent: {"ok": VALUE} or {"error": TEXT} (empty when none came).
    Json call(std::string const& command, Json const& args) { return call_together({{command, args}})[0]; }

    // The calls all sent before any answer is read; their answers in the order of the calls.
    std::vector<Json> call_together(std::vector<std::pair<std::string, Json>> const& calls)
    {
        // kelvo-invoke numbers its input lines from 1 and this class is the only sender, so the
        // count of calls so far gives the next id. After 5 calls, a batch of 3 owns ids 6, 7 and
        // 8.
        auto const first = m_calls + 1;
        m_calls += calls.size();
        for (auto const& [command, args] : calls)
            m_process->send(Json{{"cmd", command}, {"args", args}});
        std::vector<Json> answers(calls.size(), Json::object());
        // One pass for each answer still due, in whatever order they come. A line without an id
        // reads as 0 and is passed over, because first is at least 1.
        for (std::size_t missing = calls.size(); missing > 0; --missing) {
            // NB: Generous, for the calls that carry 8 MiB of Markdown on a loaded machine.
            auto answer = m_process->read_until(
                [&](Json const& line) {
                    auto const id = line.value("id", std::uint64_t{0});
                    return id >= first && id < first + calls.size();
                },
                60s);
            // After a time-out the remaining slots stay empty objects, which match no expected
            // answer, so the comparison in the test reports the call.
            if (!answer)
                break;
            // Id 7 in a batch that began at 6 goes to slot 1. The id is then removed so that the
            // answer compares equal to the bare ok or error object of a table row.
            auto& slot = answers[answer->at("id").get<std::uint64_t>() - first];
            answer->erase("id");
            slot = std::move(*answer);
        }
        return answers;
    }

    // Looks through the lines already read and does not wait. A test must first have an answer
    // that the program writes after the event.
    std::vector<Json> events(std::string const& name) const
    {
        std::vector<Json> found;
        for (auto const& line : m_process->lines()) {
            if (line.value("event", "") == name)
                found.push_back(line["payload"]);
        }
        return found;
    }

private:
    // Declared before the process, so it is destroyed after it: the folder outlives the process
    // object that has it as HOME.
    TempDir m_home;
    std::optional<KelvoInvokeProcess> m_process;
    std::uint64_t m_calls = 0;
    bool m_ready = false;
};

// One call and what it must do. `frame` null: nothing may be sent. `prefix` null: no identifier is made (the
// shell refused the arguments before the body ran). `answer` is the expected answer line, in which "$commandId"
// stands for the sent frame's identifier; {"argumentError": KEY} is the shell's argument error about KEY.
struct WorkspaceRow {
    char const* command;
    char const* args;
    char const* frame;
    // Compared with the frame's params as a whole, so a key that should have been dropped fails
    // the row. Read just when frame is set.
    char const* params;
    // The part of the identifier between cmd_ and the two trailing numbers. Set without a frame,
    // it says that the command body made an identifier and then refused.
    char const* prefix;
    char const* answer;
};

constexpr char const* ECHO = R"({"ok": {"echo": "$commandId"}})";
// Expected of commands that do not pass the reply's data on: the fake echoes to them as well, but
// their answer is null.
constexpr char const* NULL_REPLY = R"({"ok": null})";

Json substitute_id(Json value, std::string const& command_id)
{
    // Only a string that is exactly the placeholder is replaced, not one that contains it.
    if (value.is_string() && value == "$commandId")
        return command_id;
    if (value.is_structured()) {
        for (auto& item : value)
            item = substitute_id(item, command_id);
    }
    return value;
}

// Calls every row in order, then checks each row's frame and answer, and that the identifiers' sequence numbers
// rise by one for every identifier made, sent or not. The last row must send a query, so that every earlier
// frame has been read by the fake when its reply arrives.
void run_workspace_rows(InvokeSession& session, std::span<WorkspaceRow const> rows)
{
    ASSERT_TRUE(session.ready());
    ASSERT_TRUE(rows.back().frame && rows.back().prefix);
    std::vector<Json> answers;
    std::size_t sending = 0;
    for (auto const& row : rows) {
        // call waits for the answer before the next row is sent, so frames and identifiers arise
        // in row order, which lets the second loop pair them.
        answers.push_back(session.call(row.command, Json::parse(row.args)));
        sending += row.frame ? 1 : 0;
    }
    auto frames = recorded_frames(session.home());
    // Fatal, since frames[next_frame++] below relies on one frame for each row that names one.
    ASSERT_EQ(frames.size(), sending) << "a refused call sent its frame";

    std::size_t next_frame = 0;
    // made counts the identifiers up to the current row, including those of refused calls, whose
    // numbers cannot be seen. A number minus made is therefore constant. With numbers 41, a
    // refusal and 43, made is 1, 2 and 3, and both 41 - 1 and 43 - 3 give 40.
    std::uint64_t made = 0;
    std::optional<std::uint64_t> first_sequence;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        auto const& row = rows[index];
        SCOPED_TRACE(std::string(row.command) + " " + row.args);
        made += row.prefix ? 1 : 0;
        std::string command_id;
        if (row.frame) {
            auto const& frame = frames[next_frame++];
            command_id = frame.value("commandId", "");
            EXPECT_EQ(frame["type"], "command");
            EXPECT_EQ(frame["payload"]["name"], row.frame);
            EXPECT_EQ(frame["payload"]["params"], Json::parse(row.params));
            EXPECT_FALSE(frame.contains("traceId") || frame["payload"].contains("traceId")) << frame;
            std::smatch match;
            // Fatal, as the sequence is taken from the second group. The first number is merely
            // required to be there.
            ASSERT_TRUE(std::regex_match(command_id, match,
                                         std::regex(std::string("^cmd_") + row.prefix + "_(\\d+)_(\\d+)$")))
                << command_id;
            auto const sequence = std::stoull(match[2]);
            // The first frame only sets the base, so refusals are covered when frames are sent
            // both before and after them.
            if (!first_sequence)
                first_sequence = sequence - made;
            EXPECT_EQ(sequence - made, *first_sequence) << "one sequence number per identifier made";
            // If 44 came where 43 was due, the base moves from 40 to 41, and the next frame, 45
            // with made at 4, fits again.
            first_sequence = sequence - made; // report a gap once, not at every later row
        }
        Json const expected = substitute_id(Json::parse(row.answer), command_id);
        // The exact wording of the shell's error is left open; it has to name the key and the
        // command.
        if (expected.contains("argumentError")) {
            auto const& text = answers[index].value("error", "");
            EXPECT_NE(text.find(expected["argumentError"].get<std::string>()), std::string::npos) << answers[index];
            EXPECT_NE(text.find(row.command), std::string::npos) << answers[index];
        } else {
            EXPECT_EQ(answers[index], expected);
        }
    }
}

// Every command of the workspace family with arguments it accepts.
struct Call {
    char const* command;
    char const* args;
};

// The arguments must be acceptable ones, or the error would be about them and not about the
// disabled Gateway. template_dependency_sync_guard_version is left out because it answers 1
// without sending a frame; the test adds a line for it.
Call const EVERY_WORKSPACE_COMMAND[] = {
    {"create_branch", R"({"branchName": "b"})"},
    {"switch_branch", R"({"branchName": "b"})"},
    {"init_git_repo", R"({"path": "/r"})"},
    {"create_worktree", R"({})"},
    {"ensure_worktree", R"({"sessionId": "s", "workDir": "/w"})"},
    {"delete_worktree", R"({"worktreePath": "/w"})"},
    {"git_workspace_changes", R"({})"},
    {"git_workspace_diff", R"({"filePath": "a"})"},
    {"list_git_branches", R"({})"},
    {"sync_template_dependencies", R"({"templateId": "t", "templateInstanceId": "i", "dependencies": []})"},
    {"get_template_dependency_bindings", R"({"templateInstanceId": "i", "dependencyIds": []})"},
    {"prepare_template_snapshot",
     R"({"snapshotPrepareId": "p", "managedPackageRef": "m", "expectedContentDigest": "d"})"},
    {"probe_workspace", R"({})"},
    {"scan_workspace_repos", R"({})"},
    {"scan_repo_inventory", R"({})"},
    {"merge_worktree", R"({"sessionId": "s"})"},
    {"get_worktree_status", R"({"sessionId": "s"})"},
    {"discard_worktree", R"({"sessionId": "s"})"},
    {"prune_worktrees", R"({})"},
    {"list_worktrees", R"({})"},
};

} // namespace

// The session's script names no command, so the fake gives each frame the default echo. The last
// row repeats git_workspace_changes because the worktree rows just before it do not wait until
// their frames have been read.
TEST(WorkspaceCommandsInvoke, EveryCommandSendsItsFrameAndAnswersItsReply)
{
    // Root paths and ids lose their outer spaces and a blank optional one is dropped, while
    // branchName, filePath and worktreePath go out as typed. requireClean, force and knownDeleted
    // are sent only when true, but discardChanges and a given retainBindings are sent as false
    // too. A required argument that is absent or null is refused by the shell with no identifier;
    // a blank session id is refused by the body, which has spent one. U+3000, the ideographic
    // space, counts as blank.
    static WorkspaceRow const rows[] = {
        {"create_branch", R"({"branchName": " b ", "rootPath": " /r ", "requireClean": false})", "git.create_branch",
         R"({"branchName": " b ", "rootPath": "/r"})", "desktop_workspace_branch", ECHO},
        {"create_branch", R"({"branchName": "b", "rootPath": "   ", "requireClean": true})", "git.create_branch",
         R"({"branchName": "b", "requireClean": true})", "desktop_workspace_branch", ECHO},
        {"create_branch", R"({"branchName": "b", "requireClean": null})", "git.create_branch",
         R"({"branchName": "b"})", "desktop_workspace_branch", ECHO},
        {"switch_branch", R"({"branchName": " main", "rootPath": " /r"})", "git.switch_branch",
         R"({"branchName": " main", "rootPath": "/r"})", "desktop_workspace_switch_branch", ECHO},
        {"init_git_repo", R"({"path": "   "})", "git.init_repo", R"({})", "desktop_workspace_init", ECHO},
        {"init_git_repo", R"({"path": " /r "})", "git.init_repo", R"({"rootPath": "/r"})", "desktop_workspace_init",
         ECHO},
        {"init_git_repo", R"({})", nullptr, nullptr, nullptr, R"({"argumentError": "path"})"},
        {"create_worktree", R"({"repoRoot": " /r ", "projectRoot": " ", "baseRef": "main", "name": " wt "})",
         "git.create_worktree", R"({"repoRoot": "/r", "baseRef": "main", "name": "wt"})", "desktop_workspace_create",
         ECHO},
        {"ensure_worktree",
         R"({"sessionId": " s1 ", "workDir": " /w ", "projectRoot": " /p ", "title": " T ", "baseRef": " ",
             "branchMode": "new", "branchName": "b", "baseBranch": "main", "branchPrefix": "kelvo/",
             "worktreePrefix": "wt-"})",
         "git.ensure_worktree",
         R"({"sessionId": "s1", "workDir": "/w", "projectRoot": "/p", "title": "T", "branchMode": "new",
             "branchName": "b", "baseBranch": "main", "branchPrefix": "kelvo/", "worktreePrefix": "wt-"})",
         "desktop_workspace_ensure", ECHO},
        {"ensure_worktree", R"({"sessionId": " ", "workDir": " "})", nullptr, nullptr, "desktop_workspace_ensure",
         R"({"error": "git.ensure_worktree sessionId must be a non-empty string"})"},
        {"ensure_worktree", R"({"sessionId": "s1", "workDir": "\t"})", nullptr, nullptr, "desktop_workspace_ensure",
         R"({"error": "git.ensure_worktree workDir must be a non-empty string"})"},
        {"delete_worktree", R"({"worktreePath": " /w/x ", "repoRoot": " /r ", "force": true})", "git.delete_worktree",
         R"({"worktreePath": " /w/x ", "repoRoot": "/r", "force": true})", "desktop_workspace_delete", ECHO},
        {"delete_worktree", R"({"worktreePath": "/w/x", "projectRoot": "/p", "force": false})", "git.delete_worktree",
         R"({"worktreePath": "/w/x", "projectRoot": "/p"})", "desktop_workspace_delete", ECHO},
        {"git_workspace_changes", R"({})", "git.workspace_changes", R"({})", "desktop_workspace_git_changes", ECHO},
        {"git_workspace_changes", R"({"rootPath": " /r "})", "git.workspace_changes", R"({"rootPath": "/r"})",
         "desktop_workspace_git_changes", ECHO},
        {"git_workspace_diff", R"({"rootPath": " /r ", "filePath": " a.txt "})", "git.workspace_diff",
         R"({"rootPath": "/r", "filePath": " a.txt "})", "desktop_workspace_git_diff", ECHO},
        {"list_git_branches", R"({})", "git.list_branches", R"({})", "desktop_git_branches", ECHO},
        {"list_git_branches", R"({"workDir": " /w "})", "git.list_branches", R"({"workDir": "/w"})",
         "desktop_git_branches", ECHO},
        {"sync_template_dependencies", R"({"templateId": "  t1 ", "templateInstanceId": "i1", "dependencies": []})",
         "template.dependencies.sync", R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": []})",
         "desktop_workspace_template_dependencies_sync", ECHO},
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": " i1", "dependencies": [{"id": "d"}, 1, null],
             "retainBindings": false, "sourceTemplateId": " t2 ", "templateMarkdown": "",
             "templateFilename": "WORKFLOW.md", "syncGuard": {}, "expectedAuthoringContentDigest": ""})",
         "template.dependencies.sync",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [{"id": "d"}, 1, null],
             "retainBindings": false, "sourceTemplateId": "t2", "templateMarkdown": "",
             "templateFilename": "WORKFLOW.md", "syncGuard": {}, "expectedAuthoringContentDigest": ""})",
         "desktop_workspace_template_dependencies_sync", ECHO},
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "retainBindings": false,
             "syncGuard": null, "templateMarkdown": " # T "})",
         "template.dependencies.sync",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "retainBindings": false,
             "templateMarkdown": " # T "})",
         "desktop_workspace_template_dependencies_sync", ECHO},
        {"sync_template_dependencies", R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": null})",
         nullptr, nullptr, nullptr, R"({"argumentError": "dependencies"})"},
        {"get_template_dependency_bindings", R"({"templateInstanceId": " i1 ", "dependencyIds": ["b", "a", "b", ""]})",
         "template.dependencies.bindings.get", R"({"templateInstanceId": "i1", "dependencyIds": ["b", "a", "b", ""]})",
         "desktop_workspace_template_dependency_bindings_get", ECHO},
        {"get_template_dependency_bindings", R"({"templateId": " t ", "templateInstanceId": "i", "dependencyIds": []})",
         "template.dependencies.bindings.get", R"({"templateId": "t", "templateInstanceId": "i", "dependencyIds": []})",
         "desktop_workspace_template_dependency_bindings_get", ECHO},
        {"prepare_template_snapshot",
         R"({"snapshotPrepareId": " p ", "managedPackageRef": " m ", "expectedContentDigest": " sha256:x "})",
         "template.snapshot.prepare",
         R"({"snapshotPrepareId": "p", "managedPackageRef": "m", "expectedContentDigest": "sha256:x"})",
         "desktop_workspace_template_snapshot_prepare", ECHO},
        {"prepare_template_snapshot",
         R"({"snapshotPrepareId": "p", "managedPackageRef": "", "expectedContentDigest": "d"})", nullptr, nullptr,
         "desktop_workspace_template_snapshot_prepare",
         R"({"error": "template managedPackageRef must be a non-empty string"})"},
        {"template_dependency_sync_guard_version", R"({})", nullptr, nullptr, nullptr, R"({"ok": 1})"},
        {"probe_workspace", R"({})", "git.probe_workspace", R"({})", "desktop_workspace_probe", ECHO},
        {"probe_workspace", R"({"rootPath": " /r ", "knownDeleted": true})", "git.probe_workspace",
         R"({"rootPath": "/r", "knownDeleted": true})", "desktop_workspace_probe", ECHO},
        {"probe_workspace", R"({"rootPath": "  ", "knownDeleted": false})", "git.probe_workspace", R"({})",
         "desktop_workspace_probe", ECHO},
        {"merge_worktree", R"({"sessionId": " s1 "})", "git.merge_worktree", R"({"sessionId": "s1"})",
         "desktop_worktree_merge", NULL_REPLY},
        {"get_worktree_status", R"({"sessionId": "s1"})", "git.worktree_status", R"({"sessionId": "s1"})",
         "desktop_worktree_status", NULL_REPLY},
        {"get_worktree_status", R"({"sessionId": "   "})", nullptr, nullptr, "desktop_worktree_status",
         R"({"error": "git.worktree_status sessionId must be a non-empty string"})"},
        {"merge_worktree", R"({"sessionId": "\u3000"})", nullptr, nullptr, "desktop_worktree_merge",
         R"({"error": "git.merge_worktree sessionId must be a non-empty string"})"},
        {"discard_worktree", R"({"sessionId": "", "discardChanges": true})", nullptr, nullptr,
         "desktop_worktree_discard", R"({"error": "git.discard_worktree sessionId must be a non-empty string"})"},
        {"discard_worktree", R"({"sessionId": "s1"})", "git.discard_worktree",
         R"({"sessionId": "s1", "discardChanges": false})", "desktop_worktree_discard", NULL_REPLY},
        {"discard_worktree", R"({"sessionId": "s1", "discardChanges": null})", "git.discard_worktree",
         R"({"sessionId": "s1", "discardChanges": false})", "desktop_worktree_discard", NULL_REPLY},
        {"discard_worktree", R"({"sessionId": "s1", "discardChanges": true})", "git.discard_worktree",
         R"({"sessionId": "s1", "discardChanges": true})", "desktop_worktree_discard", NULL_REPLY},
        {"prune_worktrees", R"({"workDir": " "})", "git.prune_worktrees", R"({})", "desktop_worktree_prune",
         NULL_REPLY},
        {"prune_worktrees", R"({"workDir": " /w "})", "git.prune_worktrees", R"({"workDir": "/w"})",
         "desktop_worktree_prune", NULL_REPLY},
        {"list_worktrees", R"({"workDir": null})", "git.list_worktrees", R"({})", "desktop_worktree_list",
         NULL_REPLY},
        {"list_worktrees", R"({})", "git.list_worktrees", R"({})", "desktop_worktree_list", NULL_REPLY},
        {"git_workspace_changes", R"({})", "git.workspace_changes", R"({})", "desktop_workspace_git_changes", ECHO},
    };
    InvokeSession session;
    run_workspace_rows(session, rows);
}

TEST(WorkspaceCommandsInvoke, ScansSendTheirBoundsAndDropBlankExclusions)
{
    // maxDepth takes the 32-bit unsigned range: 0 and 4294967295 pass, while -1, 2.5 and
    // 4294967296 are refused before an identifier is made. Blank exclusions go, but " b " keeps
    // its spaces and a repeated "a" stays; a list with nothing left is not sent at all.
    static WorkspaceRow const rows[] = {
        {"scan_workspace_repos", R"({"workspaceRoot": " /w ", "maxDepth": 0, "exclude": ["a", "  ", " b "]})",
         "git.scan_workspace_repos", R"({"workspaceRoot": "/w", "maxDepth": 0, "exclude": ["a", " b "]})",
         "desktop_workspace_scan", ECHO},
        {"scan_repo_inventory", R"({"workspaceRoot": " /w ", "maxDepth": 0, "exclude": ["a", "  ", " b "]})",
         "git.scan_repo_inventory", R"({"workspaceRoot": "/w", "maxDepth": 0, "exclude": ["a", " b "]})",
         "desktop_workspace_inventory", ECHO},
        {"scan_workspace_repos", R"({"workspaceRoot": "  ", "maxDepth": 4294967295, "exclude": ["  ", "a", "a"]})",
         "git.scan_workspace_repos", R"({"maxDepth": 4294967295, "exclude": ["a", "a"]})", "desktop_workspace_scan",
         ECHO},
        {"scan_repo_inventory", R"({"exclude": [" ", "\t"]})", "git.scan_repo_inventory", R"({})",
         "desktop_workspace_inventory", ECHO},
        {"scan_workspace_repos", R"({"exclude": [], "maxDepth": null, "workspaceRoot": null})",
         "git.scan_workspace_repos", R"({})", "desktop_workspace_scan", ECHO},
        {"scan_workspace_repos", R"({"maxDepth": -1})", nullptr, nullptr, nullptr, R"({"argumentError": "maxDepth"})"},
        {"scan_workspace_repos", R"({"maxDepth": 2.5})", nullptr, nullptr, nullptr, R"({"argumentError": "maxDepth"})"},
        {"scan_repo_inventory", R"({"maxDepth": 4294967296})", nullptr, nullptr, nullptr,
         R"({"argumentError": "maxDepth"})"},
        {"scan_repo_inventory", R"({"exclude": ["a", 1]})", nullptr, nullptr, nullptr,
         R"({"argumentError": "exclude"})"},
        {"scan_repo_inventory", R"({"maxDepth": 3})", "git.scan_repo_inventory", R"({"maxDepth": 3})",
         "desktop_workspace_inventory", ECHO},
    };
    // Between the first five frames and the last one lie four refusals by the shell that must not
    // use up a number, so the last identifier follows directly on the fifth.
    InvokeSession session;
    run_workspace_rows(session, rows);
}

TEST(WorkspaceCommandsInvoke, TemplateSyncRefusalsSendNothing)
{
    std::string accepted;
    // The limit is 8 * 1024 * 1024 = 8388608 bytes. Being even, it is met exactly by two-byte
    // steps, after 4194304 characters; a limit counted in characters would let twice as many bytes
    // through.
    accepted.reserve(8'388'608);
    while (accepted.size() < 8'388'608)
        accepted += "\xC3\xA9"; // two bytes, one character: the limit counts bytes
    Json sync = Json::parse(R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": []})");
    Json at_limit = sync;
    at_limit["templateMarkdown"] = accepted;
    Json over_limit = sync;
    over_limit["templateMarkdown"] = accepted + "x";
    // The rows hold bare pointers into these strings, so the strings must stay alive and unchanged
    // until run_workspace_rows returns. A static table like the other ones would outlive them.
    std::string const at_limit_args = at_limit.dump();
    std::string const over_limit_args = over_limit.dump();
    std::string const at_limit_params = at_limit_args;

    char const* const prefix = "desktop_workspace_template_dependencies_sync";
    // A source template is accepted only with retainBindings false and an id that differs after
    // trimming, so " t1" is t1 itself; retainBindings true is refused with or without a source. A
    // file name needs Markdown beside it and has to be exact: template.md and a leading space
    // fail, TEMPLATE.md passes here and WORKFLOW.md in the first table.
    WorkspaceRow const rows[] = {
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "retainBindings": true})", nullptr,
         nullptr, prefix, R"({"error": "Independent copies cannot retain bindings"})"},
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "retainBindings": true,
             "sourceTemplateId": "t2"})",
         nullptr, nullptr, prefix, R"({"error": "Independent copies cannot retain bindings"})"},
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "sourceTemplateId": "t2"})", nullptr,
         nullptr, prefix, R"({"error": "Invalid independent template copy"})"},
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "retainBindings": false,
             "sourceTemplateId": " t1"})",
         nullptr, nullptr, prefix, R"({"error": "Invalid independent template copy"})"},
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "retainBindings": false,
             "sourceTemplateId": "   "})",
         nullptr, nullptr, prefix, R"({"error": "source template id must be a non-empty string"})"},
        {"sync_template_dependencies", R"({"templateId": " ", "templateInstanceId": "i1", "dependencies": []})",
         nullptr, nullptr, prefix, R"({"error": "template id must be a non-empty string"})"},
        {"sync_template_dependencies", R"({"templateId": "t1", "templateInstanceId": "", "dependencies": []})",
         nullptr, nullptr, prefix, R"({"error": "template instance id must be a non-empty string"})"},
        {"sync_template_dependencies", over_limit_args.c_str(), nullptr, nullptr, prefix,
         R"({"error": "Template Markdown exceeds the size limit"})"},
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "templateMarkdown": "#",
             "templateFilename": "template.md"})",
         nullptr, nullptr, prefix, R"({"error": "Invalid template filename"})"},
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "templateMarkdown": "#",
             "templateFilename": " TEMPLATE.md"})",
         nullptr, nullptr, prefix, R"({"error": "Invalid template filename"})"},
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "templateFilename": "TEMPLATE.md"})",
         nullptr, nullptr, prefix, R"({"error": "Invalid template filename"})"},
        {"get_template_dependency_bindings", R"({"templateId": "  ", "templateInstanceId": "i", "dependencyIds": []})",
         nullptr, nullptr, "desktop_workspace_template_dependency_bindings_get",
         R"({"error": "template id must be a non-empty string"})"},
        {"sync_template_dependencies", at_limit_args.c_str(), "template.dependencies.sync", at_limit_params.c_str(),
         prefix, ECHO},
        {"sync_template_dependencies",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "templateMarkdown": "# T",
             "templateFilename": "TEMPLATE.md"})",
         "template.dependencies.sync",
         R"({"templateId": "t1", "templateInstanceId": "i1", "dependencies": [], "templateMarkdown": "# T",
             "templateFilename": "TEMPLATE.md"})",
         prefix, ECHO},
    };
    InvokeSession session;
    run_workspace_rows(session, rows);
}

TEST(WorkspaceCommandsInvoke, GatewayAnswersBecomeTheCommandsAnswers)
{
    struct Case {
        char const* command;
        char const* args;
        char const* frame;
        char const* actions; // the fake's answer to the frame
        char const* answer;
    };
    // The turn_recovery and template_dependencies codes come through in front of the message, as
    // "code: message"; for agent-core.other the message stands alone. Without a message a fallback
    // text is used, which differs between switch_branch and list_git_branches. An ok reply without
    // data becomes null for init_git_repo but an empty branch list for list_git_branches.
    static Case const cases[] = {
        // A refusal of a fire-and-forget command reaches the page as an event, never as the command's answer.
        {"merge_worktree", R"({"sessionId": "s"})", "git.merge_worktree",
         R"([{"replyError": {"code": "agent-core.worktree.conflict", "message": "m"}}])", NULL_REPLY},
        {"create_branch", R"({"branchName": "b"})", "git.create_branch",
         R"([{"replyError": {"code": "agent-core.turn_recovery.z", "message": "m"}}])",
         R"({"error": "agent-core.turn_recovery.z: m"})"},
        {"switch_branch", R"({"branchName": "b"})", "git.switch_branch",
         R"([{"replyError": {"code": "agent-core.other"}}])", R"({"error": "Gateway workspace command failed"})"},
        {"git_workspace_diff", R"({"filePath": "a"})", "git.workspace_diff",
         R"([{"replyError": {"code": "agent-core.other", "message": "no such file"}}])",
         R"({"error": "no such file"})"},
        {"init_git_repo", R"({"path": "/r"})", "git.init_repo", R"([{"reply": {"ok": true}}])", NULL_REPLY},
        {"list_git_branches", R"({})", "git.list_branches", R"([{"reply": {"ok": true}}])",
         R"({"ok": {"branches": [], "gitRoot": ""}})"},
        {"sync_template_dependencies", R"({"templateId": "t", "templateInstanceId": "i", "dependencies": []})",
         "template.dependencies.sync",
         R"([{"replyError": {"code": "agent-core.template_dependencies.sync_conflict", "message": "m"}}])",
         R"({"error": "agent-core.template_dependencies.sync_conflict: m"})"},
        {"prepare_template_snapshot",
         R"({"snapshotPrepareId": "p", "managedPackageRef": "m", "expectedContentDigest": "d"})",
         "template.snapshot.prepare",
         R"([{"replyError": {"code": "agent-core.template_dependencies.authoring_changed", "message": "m"}}])",
         R"({"error": "agent-core.template_dependencies.authoring_changed: m"})"},
        {"scan_repo_inventory", R"({})", "git.scan_repo_inventory",
         R"([{"reply": {"ok": true, "data": {"repos": [{"root": "/w/a"}]}}}])",
         R"({"ok": {"repos": [{"root": "/w/a"}]}})"},
        {"list_git_branches", R"({})", "git.list_branches", R"([{"replyError": {"code": "x"}}])",
         R"({"error": "Gateway git.list_branches failed"})"},
    };
    // The fake answers by frame name, so a name answered two ways needs a second Gateway.
    std::vector<std::vector<Case const*>> sessions;
    // Each case joins the first group that has no case for its frame yet. git.list_branches occurs
    // twice, so the ten cases make two groups, nine in the first and the last case alone in the
    // second.
    for (auto const& c : cases) {
        auto free = std::find_if(sessions.begin(), sessions.end(), [&](auto const& group) {
            return std::none_of(group.begin(), group.end(),
                                [&](Case const* other) { return std::string_view(other->frame) == c.frame; });
        });
        // emplace can invalidate iterators into the vector, so free is taken anew from its return
        // value.
        if (free == sessions.end())
            free = sessions.emplace(sessions.end());
        free->push_back(&c);
    }
    for (auto const& group : sessions) {
        Json commands = Json::object();
        for (auto const* c : group)
            commands[c->frame] = Json::parse(c->actions);
        InvokeSession session(commands);
        ASSERT_TRUE(session.ready());
        for (auto const* c : group) {
            SCOPED_TRACE(c->command);
            EXPECT_EQ(session.call(c->command, Json::parse(c->args)), Json::parse(c->answer));
        }
        // The event check applies to the one group with the refused merge. It relies on other
        // cases following merge_worktree in that group: reading their answers is what lets
        // session.events see the event without a wait.
        bool const merged = std::any_of(group.begin(), group.end(),
                                        [](Case const* c) { return std::string_view(c->command) == "merge_worktree"; });
        if (merged) {
            // The error frame is read before the later calls' replies, so its event is already out.
            auto const failed = session.events("gateway:failed");
            // Exactly one event with this code: a refusal that is lost or reported twice fails.
            EXPECT_EQ(std::count_if(failed.begin(), failed.end(),
                                    [](Json const& payload) {
                                        return payload["frame"]["error"]["code"] == "agent-core.worktree.conflict";
                                    }),
                      1);
        }
    }
}

TEST(WorkspaceCommandsInvoke, QueriesWaitingTogetherEachGetTheirOwnReply)
{
    // The pause holds the branch replies back so that several queries are pending at the same
    // time.
    InvokeSession session(Json::parse(R"({"git.list_branches": [{"sleep": 50},
        {"reply": {"ok": true, "data": {"echo": "$commandId"}}}]})"));
    ASSERT_TRUE(session.ready());
    std::vector<std::pair<std::string, Json>> calls;
    for (int round = 0; round < 4; ++round) {
        calls.emplace_back("list_git_branches", Json::object());
        calls.emplace_back("git_workspace_changes", Json::object());
        calls.emplace_back("probe_workspace", Json::object());
    }
    auto const answers = session.call_together(calls);
    std::set<std::string> ids;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        SCOPED_TRACE(calls[index].first);
        // The echo is the identifier of the frame that was answered. Its prefix shows that the
        // reply went to the right kind of query: index 4 leaves remainder 1, so it must belong to
        // git_workspace_changes.
        auto const id = answers[index]["ok"].value("echo", "");
        auto const& expected_prefix = index % 3 == 0 ? "cmd_desktop_git_branches_"
                                      : index % 3 == 1 ? "cmd_desktop_workspace_git_changes_"
                                                       : "cmd_desktop_workspace_probe_";
        EXPECT_TRUE(id.starts_with(expected_prefix)) << answers[index];
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), calls.size());
}

// Uses run_program and not InvokeSession, whose constructor waits for gateway:ready, an event that
// cannot come here.
TEST(WorkspaceCommandsInvoke, WithTheGatewayDisabledEveryCommandFailsAtOnce)
{
    TempDir home;
    std::string input;
    for (auto const& call : EVERY_WORKSPACE_COMMAND)
        input += Json{{"cmd", call.command}, {"args", Json::parse(call.args)}}.dump() + "\n";
    input += R"({"cmd": "template_dependency_sync_guard_version"})" "\n";
    test_support::ProgramOptions options;
    options.input = input;
    options.env = {{"HOME", home.path().string()},
                   {"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
                   {"FAKE_GATEWAY_RECORD", (home / "record.jsonl").string()},
                   {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}};
    auto const began = std::chrono::steady_clock::now();
    auto run = test_support::run_program({test_support::build_path("tools/kelvo-invoke")}, options);
    // One query that waited out a 15 second limit, as probe_workspace does when its Gateway is
    // silent, would already break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "no call waits for a Gateway that cannot answer";
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::map<std::uint64_t, Json> answers;
    for (auto const& line : test_support::lines_of(run.out)) {
        auto value = Json::parse(line);
        if (value.contains("id"))
            answers[value["id"].get<std::uint64_t>()] = value;
    }
    // Twenty table rows and the guard version make 21 answers with ids 1 to 21, so the row at
    // index 0 has id 1.
    ASSERT_EQ(answers.size(), std::size(EVERY_WORKSPACE_COMMAND) + 1) << run.out;
    for (std::size_t index = 0; index < std::size(EVERY_WORKSPACE_COMMAND); ++index) {
        SCOPED_TRACE(EVERY_WORKSPACE_COMMAND[index].command);
        EXPECT_EQ(answers[index + 1].value("error", ""), "local Gateway command channel is not ready")
            << answers[index + 1];
    }
    EXPECT_EQ(answers[std::size(EVERY_WORKSPACE_COMMAND) + 1]["ok"], 1);
    // The path of the fake is given, but it leaves no start record: it was not even launched.
    EXPECT_TRUE(records_of_kind(home / "record.jsonl", "start").empty());
}

namespace {

// The program's backend in this process, as kelvo-invoke assembles it, so that the registries can be looked at.
class WorkspaceTimeOutTest : public ::testing::Test {
protected:
    // The environment comes first, then the script, then the backend, and last the supervisor that
    // launches the fake, which needs all of them in place. gtest runs TearDown even after a fatal
    // failure here, so that function must cope with a fixture that is only partly set up.
    void SetUp() override
    {
        // The backend runs in this process and has no environment of its own, so the settings go
        // into the test's through ScopedEnv.
        for (auto const& [name, value] : gateway_env(m_home))
            m_env.set(name, value);
        for (auto name : {"NODE_BINARY", "KELVO_DEBUG", "FAKE_GATEWAY_ECHO", "KELVO_RUNTIME_DIR",
                          "KELVO_NODE_RUNTIME_DIR", "KELVO_APP_HOME", "KELVO_LOG_DIR"})
            m_env.unset(name);
        // Silent on the two waits; each trigger first sends the late reply of one of them, then its own.
        write_script(m_home, Json::parse(R"({
            "git.list_branches": [{"silent": true}],
            "git.probe_workspace": [{"silent": true}],
            "git.workspace_changes": [
                {"replyLate": {"name": "git.list_branches", "payload": {"ok": true, "data": {"late": true}}}},
                {"reply": {"ok": true, "data": "after"}}],
            "git.workspace_diff": [
                {"replyLate": {"name": "git.probe_workspace", "payload": {"ok": true, "data": {"late": true}}}},
                {"reply": {"ok": true, "data": "after"}}]})"));
        // Lines from the shell go to m_events, where the tests wait for them. The callback holds
        // this, so m_events is declared before the shell and outlives it.
        m_shell = std::make_unique<shell::HeadlessShell>(runtime::Runtime::create(),
                                                         [this](Json const& line) { m_events.add(line); });
        // The backend's time-outs are scaled by WAIT_SCALE. The test puts its own bounds through
        // scaled(), so both have to use the same factor.
        auto backend =
            app_run::Backend::start(*m_shell, app_run::BackendOptions{.wait_scale = test_support::WAIT_SCALE});
        ASSERT_TRUE(backend) << backend.error();
        m_backend = std::move(*backend);
        m_gateway = gateway_runtime::gateway_app(*m_shell, m_backend->states());
        gateway_runtime::spawn_gateway_runtime_supervisor(m_gateway);
        // Set before the wait below, so that TearDown stops the supervisor even if the Gateway
        // does not get ready.
        m_started = true;
        ASSERT_TRUE(m_events.wait_for("gateway:ready")) << m_events.dump();
    }

    void TearDown() override
    {
        // The supervisor is stopped first, while the runtime still works, and skipped when SetUp
        // ended before launching it. m_shell needs no check, as it is made before the first
        // assertion that can end SetUp. Logging closes last, after the parts that may still write
        // records.
        if (m_started) {
            EXPECT_TRUE(gateway_runtime::stop_gateway_runtime_supervisor(m_gateway));
        }
        m_shell->runtime().shutdown();
        logging::shutdown_logging();
    }

    // One call's answer, kept so that a second answer would still be counted.
    struct Reply {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<CommandResult> result;
        // Counts the calls of the callback. Guarded by mutex like result, since the callback may
        // run on another thread after invoke has returned.
        int count = 0;
        std::chrono::steady_clock::duration took{};

        int answers()
        {
            std::lock_guard lock(mutex);
            return count;
        }
    };

    // Calls the command through the dispatcher and waits for its answer; the answer's text, or its value dumped.
    std::shared_ptr<Reply> invoke(std::string const& command, Json args = Json::object())
    {
        // Shared with the callback: an answer that comes after invoke has returned still finds a
        // live object to be counted in.
        auto reply = std::make_shared<Reply>();
        auto const began = std::chrono::steady_clock::now();
        m_backend->invoke(Invocation{.command = command, .payload = std::move(args), .reply = [reply](CommandResult r) {
                                         std::lock_guard lock(reply->mutex);
                                         reply->result = std::move(r);
                                         ++reply->count;
                                         reply->answered.notify_all();
                                     }});
        std::unique_lock lock(reply->mutex);
        // The predicate covers both an answer that came before the wait began and a wake-up
        // without cause. The 40 seconds must stay above the longest scaled wait plus its 5 second
        // slack; if they pass, result stays empty and text_of reports it.
        reply->answered.wait_for(lock, 40s, [&] { return reply->result.has_value(); });
        reply->took = std::chrono::steady_clock::now() - began;
        return reply;
    }

    static std::string text_of(Reply const& reply)
    {
        if (!reply.result)
            return "no answer";
        // A value comes as JSON text, so a string keeps its quotes, as in "after"; an error gives
        // its bare message.
        return *reply.result ? answer_text(reply.result->value()) : reply.result->error().message();
    }

    std::string command_id_of(std::string const& frame_name)
    {
        // The first match is enough, as a test sends each frame name once. An empty result fails
        // the prefix check of the caller.
        for (auto const& frame : recorded_frames(m_home)) {
            if (frame["payload"]["name"] == frame_name)
                return frame["commandId"].get<std::string>();
        }
        return {};
    }

    bool forwarded(std::string const& command_id)
    {
        // The frame is expected to reach the page as an event even when no call waits for it any
        // more. That is how a test can know that the late reply did arrive.
        return m_events
            .wait_for("gateway:frame", 0,
                      [&](Json const& payload) { return payload["frame"].value("commandId", "") == command_id; })
            .has_value();
    }

    TempDir m_home;
    ScopedEnv m_env;
    EventLog m_events;
    std::unique_ptr<shell::HeadlessShell> m_shell;
    std::unique_ptr<app_run::Backend> m_backend;
    gateway_runtime::GatewayApp m_gateway;
    bool m_started = false;
};

} // namespace

// One wait that the fake leaves unanswered, and the call after it whose script first sends the late reply.
struct TimeOut {
    char const* name;
    char const* command;
    char const* frame;
    char const* prefix;
    char const* text;
    std::chrono::seconds wait;
    // A function that gives the registry, not the registry itself, so the table can be built
    // before main without touching it.
    command_state::PendingTextResponses& (*registry)();
    // Has to be the command whose script in SetUp sends the late reply for frame, so a new row
    // needs a matching script entry.
    char const* trigger;
    char const* trigger_args;
};

// git_workspace_changes releases the late reply of git.list_branches, and git_workspace_diff that
// of git.probe_workspace. The two rows look at different registries and have different limits, 5
// and 15 seconds before scaling.
TimeOut const TIME_OUTS[] = {
    {"GitBranches", "list_git_branches", "git.list_branches", "cmd_desktop_git_branches_",
     "timed out waiting for Git branches", 5s, command_state::pending_git_branches_response_state,
     "git_workspace_changes", R"({})"},
    {"Workspace", "probe_workspace", "git.probe_workspace", "cmd_desktop_workspace_probe_",
     "timed out waiting for workspace response", 15s, command_state::pending_workspace_response_state,
     "git_workspace_diff", R"({"filePath": "a"})"},
};

// gtest finds this by argument-dependent lookup, so it has to be in the same namespace as TimeOut.
// Without it a failing row would be printed as raw bytes.
void PrintTo(TimeOut const& row, std::ostream* out) { *out << row.name; }

// The fixture already derives from Test, so WithParamInterface alone is added; TestWithParam would
// bring in a second Test base.
class WorkspaceTimeOutRun : public WorkspaceTimeOutTest, public ::testing::WithParamInterface<TimeOut> {};

TEST_P(WorkspaceTimeOutRun, GivesUpOnTimeAndLeavesNoEntrySoTheLateReplyReachesNobody)
{
    auto const& row = GetParam();
    auto const answer = invoke(row.command);
    EXPECT_EQ(text_of(*answer), row.text);
    // The answer may not come early, and must come less than 5 seconds late; that slack is not
    // scaled.
    EXPECT_GE(answer->took, test_support::scaled(row.wait));
    EXPECT_LT(answer->took, test_support::scaled(row.wait) + 5s);
    auto const id = command_id_of(row.frame);
    // Fatal, because with an empty id the registry checks below would prove nothing.
    ASSERT_TRUE(id.starts_with(row.prefix)) << id;
    // Checked before the trigger releases the late reply, so it is the time-out that removed the
    // entry and not the reply.
    EXPECT_FALSE(row.registry().contains(id));

    // The late reply is read before the trigger's own.
    EXPECT_EQ(text_of(*invoke(row.trigger, Json::parse(row.trigger_args))), R"("after")");
    // Shows that the late frame did come in, without which the two checks after it would say
    // nothing.
    EXPECT_TRUE(forwarded(id));
    EXPECT_FALSE(row.registry().contains(id));
    // Read after the late reply: the count kept by the callback must still be the one time-out
    // answer.
    EXPECT_EQ(answer->answers(), 1);
}

// The row's name becomes part of the test name, where gtest allows letters, digits and
// underscores; it must also be unique in the table.
INSTANTIATE_TEST_SUITE_P(Waits, WorkspaceTimeOutRun, ::testing::ValuesIn(TIME_OUTS),
                         [](auto const& info) { return std::string(info.param.name); });
