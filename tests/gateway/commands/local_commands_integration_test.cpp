// undo_all, undo_change and stop_process through the real command table, driven by kelvo-invoke lines: the answers,
// the "workspace-undo" records in the log, and the process tree a stop ends.
#include "logging/log_test_support.h"
#include "platform/child_processes.h"
#include "support/json.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

namespace fs = std::filesystem;

class LocalCommandsInvokeTest : public ::testing::Test {
protected:
    struct Answers {
        std::map<std::uint64_t, Json> by_id;
        std::string err;
    };

    // Runs the lines in one kelvo-invoke; `script` may wrap the program (it is given the program's path as $0).
    Answers invoke(std::string const& input, std::string const& script = "exec \"$0\"")
    {
        test_support::ProgramOptions options;
        options.input = input;
        options.env = {{"HOME", m_home.base().string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}};
        options.unset_env = {"USERPROFILE", "KELVO_LOG_LEVELS", "KELVO_LOG_LEVEL", "KELVO_DEBUG"};
        auto run = test_support::run_program(
            {"/bin/sh", "-c", script, test_support::build_path("tools/kelvo-invoke")}, options);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        Answers answers;
        answers.err = run.err;
        for (auto const& line : test_support::lines_of(run.out)) {
            auto value = Json::parse(line);
            if (value.contains("id"))
                answers.by_id[value["id"].get<std::uint64_t>()] = value;
        }
        return answers;
    }

    static std::string line(std::string const& command, Json args)
    {
        return Json {{"cmd", command}, {"args", std::move(args)}}.dump() + "\n";
    }

    // The undo records of the log, as "level event message".
    std::vector<std::string> undo_records() const
    {
        std::vector<std::string> records;
        std::error_code error;
        for (auto const& entry : fs::directory_iterator(m_home.logs(), error)) {
            for (auto const& text : log_test::lines_of(log_test::read_file(entry.path()))) {
                auto record = Json::parse(text, nullptr, false);
                if (record.is_object() && record.value("component", "") == "workspace-undo")
                    records.push_back(record.value("level", "") + " " + record.value("event", "") + " "
                                      + record.value("message", ""));
            }
        }
        return records;
    }

    log_test::TempHome m_home;
};

TEST_F(LocalCommandsInvokeTest, UndoAllStopsAtTheFirstFailureAndLogsEachStep)
{
    auto const ws = m_home.base() / "ws";
    log_test::write_file(ws / "zero.txt", "agent zero");
    log_test::write_file(ws / "one.txt", "agent one");
    log_test::write_file(ws / "two.txt", "edited by hand");
    log_test::write_file(ws / "three.txt", "agent three");
    std::string const session = std::string(48, 's') + std::string(136, 'x') + std::string(16, 'e');
    std::string const token = std::string(48, 's') + "\u2026" + std::string(16, 'e');

    Json const changes = Json::array({
        {{"filePath", "zero.txt"}, {"before", "old zero"}, {"after", "agent zero"}, {"turnId", "t1"}},
        {{"file_path", "one.txt"}, {"before", "old one"}, {"type", "edit"}, {"after", "agent one"}},
        {{"filePath", "two.txt"}, {"before", "old two"}, {"after", "agent two"}},
        {{"filePath", "three.txt"}, {"before", "old three"}, {"after", "agent three"}},
    });
    auto const answers = invoke(line("undo_all", {{"sessionId", session}, {"changes", changes},
                                                  {"workDir", ws.string()}})
        + line("undo_all", {{"sessionId", " s1 "}, {"changes", Json::array()}})
        + line("undo_all", {{"sessionId", "s2"}, {"changes", Json::array({{{"filePath", nullptr}, {"file_path", "x"}}})}})
        + line("undo_change", {{"sessionId", "s3"}, {"filePath", "../escape.txt"}, {"before", "x"},
                               {"workDir", ws.string()}})
        + line("undo_change", {{"sessionId", "s4"}, {"filePath", (ws / "three.txt").string()}, {"before", "old three"},
                               {"type", " Edit "}, {"after", "agent three"}, {"workDir", ws.string()}}));

    EXPECT_EQ(answers.by_id.at(1)["error"],
        "文件已在 Kelvo 外部被修改。为了避免覆盖你的修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。");
    EXPECT_EQ(log_test::read_file(ws / "zero.txt"), "old zero");
    EXPECT_EQ(log_test::read_file(ws / "one.txt"), "old one");
    EXPECT_EQ(log_test::read_file(ws / "two.txt"), "edited by hand");
    EXPECT_EQ(answers.by_id.at(2)["ok"], (Json {{"ok", true}, {"reverted", 0}, {"status", "success"}}));
    EXPECT_EQ(answers.by_id.at(3)["error"], "Undo change requires filePath.");
    EXPECT_EQ(answers.by_id.at(4)["error"], "Undo blocked: relative file path escapes workspace.");
    EXPECT_EQ(answers.by_id.at(5)["ok"],
        (Json {{"filePath", (ws / "three.txt").string()}, {"ok", true}, {"status", "success"}, {"type", "edit"}}));
    EXPECT_EQ(log_test::read_file(ws / "three.txt"), "old three");

    auto const hash = [](std::string const& path) {
        std::uint32_t value = 0x811C9DC5u;
        for (unsigned char const byte : path)
            value = (value ^ byte) * 16777619u;
        char text[9];
        std::snprintf(text, sizeof text, "%08x", value);
        return std::string(text);
    };
    auto const summary = [&](std::string const& path, std::string const& type, std::size_t before, std::size_t after) {
        return "file=" + path + " pathHash=" + hash(path) + " type=" + type + " hasBefore=true beforeChars="
            + std::to_string(before) + " hasAfter=true afterChars=" + std::to_string(after);
    };
    auto const three = (ws / "three.txt").string();
    std::vector<std::string> const expected = {
        "info undo.info undo_all start sessionId=" + token + " count=4",
        "info undo.info undo_all item start sessionId=" + token + " index=0 " + summary("zero.txt", "unknown", 8, 10),
        "info undo.info undo_all item success sessionId=" + token + " index=0 file=zero.txt",
        "info undo.info undo_all item start sessionId=" + token + " index=1 " + summary("one.txt", "edit", 7, 9),
        "info undo.info undo_all item success sessionId=" + token + " index=1 file=one.txt",
        "info undo.info undo_all item start sessionId=" + token + " index=2 " + summary("two.txt", "unknown", 7, 9),
        "warn undo.warn undo blocked current mismatch file=two.txt pathHash=" + hash("two.txt")
            + " currentBytes=14 expectedAfterBytes=9",
        "warn undo.warn undo_all item failed sessionId=" + token + " index=2 file=two.txt error="
            + answers.by_id.at(1)["error"].get<std::string>(),
        "info undo.info undo_all start sessionId=s1 count=0",
        "info undo.info undo_all success sessionId=s1 reverted=0",
        "info undo.info undo_all start sessionId=s2 count=1",
        "warn undo.warn undo_all item missing filePath sessionId=s2 index=0",
        "info undo.info undo_change start sessionId=s3 file=escape.txt pathHash=" + hash("../escape.txt")
            + " type=unknown hasBefore=true beforeChars=1 hasAfter=false afterChars=0",
        "warn undo.warn undo_change failed sessionId=s3 file=escape.txt error="
            "Undo blocked: relative file path escapes workspace.",
        "info undo.info undo_change start sessionId=s4 file=three.txt pathHash=" + hash(three)
            + " type= Edit  hasBefore=true beforeChars=9 hasAfter=true afterChars=11",
        "info undo.info undo_change success sessionId=s4 file=three.txt",
    };
    EXPECT_EQ(undo_records(), expected);
}

TEST_F(LocalCommandsInvokeTest, StopProcessEndsATreeAndRefusesWhatItMustNotKill)
{
    using namespace child_processes;
    pid_t const root = spawn_shell("exec bash -c 'sleep 60 & sleep 60 & wait'", NewGroup::No);
    ASSERT_GT(root, 0);
    ASSERT_TRUE(wait_until([&] { return count_named(tree_of(root), "sleep") == 2; }));
    auto const tree = tree_of(root);
    ASSERT_EQ(tree.size(), 3u);

    // $$ is the shell that exec turns into kelvo-invoke, so the third line names the backend itself.
    std::string const script = "exec \"$0\" <<EOF\n" + line("stop_process", {{"pid", root}})
        + line("stop_process", {{"pid", 0}}) + "{\"cmd\":\"stop_process\",\"args\":{\"pid\":$$}}\n"
        + line("stop_process", {{"pid", -1}}) + line("stop_process", {{"pid", 1.5}})
        + line("undo_all", {{"sessionId", "alive"}, {"changes", Json::array()}}) + "EOF\n";
    auto const answers = invoke("", script);

    ASSERT_EQ(answers.by_id.size(), 6u) << answers.err;
    EXPECT_TRUE(answers.by_id.at(1).contains("ok") && answers.by_id.at(1)["ok"].is_null()) << answers.by_id.at(1);
    EXPECT_NE(answers.err.find("Killed PID " + std::to_string(root) + "\n"), std::string::npos) << answers.err;
    EXPECT_EQ(reap_signal(root), SIGKILL);
    for (auto const& process : tree)
        EXPECT_TRUE(wait_until([&] { return is_gone(process.pid); })) << process.comm << " " << process.pid;

    EXPECT_EQ(answers.by_id.at(2)["error"], "Failed to kill PID 0: refusing to kill pid 0: Invalid argument");
    auto const own = answers.by_id.at(3)["error"].get<std::string>();
    EXPECT_TRUE(own.starts_with("Failed to kill PID ") && own.find("refusing to kill our own process") != std::string::npos)
        << own;
    for (std::uint64_t const id : {4u, 5u}) {
        auto const text = answers.by_id.at(id)["error"].get<std::string>();
        EXPECT_TRUE(text.starts_with("invalid args `pid` for command `stop_process`: ")) << text;
    }
    EXPECT_EQ(answers.by_id.at(6)["ok"]["status"], "success");
}

} // namespace
