// undo_change and undo_all through kelvo-invoke's real command table in a temporary workspace: the answers, the files
// afterwards and the "workspace-undo" records. Commands of one run go concurrently, so records are found by
// content, and only the records of one command are expected in order.
#include "gateway/runtime/kelvo_invoke_process.h"
#include "logging/log_test_support.h"
#include "support/json.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using log_test::read_file;
using log_test::write_file;

// gtest builds a new fixture object for each test, so each has its own temporary folder. The
// workspace and HOME are siblings in it, so the walk over HOME for log records does not meet the
// workspace's files.
class UndoCommandsInvoke : public ::testing::Test {
protected:
    fs::path ws() const { return m_temp.path() / "ws"; }
    fs::path home() const { return m_temp.path() / "home"; }

    static std::string line(std::string const& command, Json args)
    {
        // dump() without an indent gives one line and escapes newlines inside strings, so requests
        // can be joined with +. The position of a request in the joined text, counted from 1, is
        // the id of its answer.
        return Json{{"cmd", command}, {"args", std::move(args)}}.dump() + "\n";
    }

    // Answers by input line number.
    std::map<std::uint64_t, Json> invoke(std::string const& input)
    {
        fs::create_directories(home());
        // undo_records looks for the log files below this HOME. The log settings are unset so that
        // the environment of whoever runs the tests does not decide what is logged.
        auto const run = test_support::run_program({test_support::build_path("tools/kelvo-invoke")},
            {.input = input,
                .env = {{"HOME", home().string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}},
                .unset_env = {"USERPROFILE", "KELVO_LOG_LEVELS", "KELVO_LOG_LEVEL", "KELVO_DEBUG"}});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::map<std::uint64_t, Json> answers;
        for (auto const& text : test_support::lines_of(run.out)) {
            auto value = Json::parse(text);
            // Lines without an id are not answers. A request left unanswered is missing from the
            // map, so at() throws in the test and fails it.
            if (value.contains("id"))
                answers[value["id"].get<std::uint64_t>()] = value;
        }
        return answers;
    }

    // Every "workspace-undo" record the run left in the log files, as "level event message", in file order.
    std::vector<std::string> undo_records() const
    {
        std::vector<std::string> records;
        for (auto const& entry : fs::recursive_directory_iterator(home())) {
            if (!entry.is_regular_file())
                continue;
            for (auto const& text : log_test::lines_of(read_file(entry.path()))) {
                // With exceptions switched off, a line that is not JSON gives a discarded value,
                // for which is_object() is false, so other files below HOME do no harm. Record
                // order holds within one file; the order in which the walk visits files is
                // unspecified.
                auto record = Json::parse(text, nullptr, false);
                if (record.is_object() && record.value("component", "") == "workspace-undo")
                    records.push_back(record.value("level", "") + " " + record.value("event", "") + " "
                        + record.value("message", ""));
            }
        }
        return records;
    }

    log_test::TempDir m_temp;
};

// The 32-bit FNV-1a hash: for each byte xor first, then multiply, modulo 2^32. The path "a" gives
// e40c292c, and an empty path gives the start value 811c9dc5.
std::string fnv1a(std::string const& path)
{
    std::uint32_t value = 0x811C9DC5u;
    // The bytes are taken as unsigned, since a negative char would be sign-extended and change the
    // upper 24 bits in the xor.
    for (unsigned char const byte : path)
        value = (value ^ byte) * 16777619u;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The part of a start record for a change with both texts given, hence the two fixed true values.
// The path is hashed as the command received it. For zero.txt the counts are 8 for "old zero" and
// 10 for "agent zero".
std::string summary(std::string const& path, std::string const& name, std::string const& type, std::size_t before,
    std::size_t after)
{
    return "file=" + name + " pathHash=" + fnv1a(path) + " type=" + type + " hasBefore=true beforeChars="
        + std::to_string(before) + " hasAfter=true afterChars=" + std::to_string(after);
}

// Every expected record is there, in this order, among whatever else the run wrote.
void expect_in_order(std::vector<std::string> const& records, std::vector<std::string> const& expected)
{
    auto at = records.begin();
    for (auto const& record : expected) {
        // The search goes on from just after the previous match, so other records may lie in
        // between, but a record expected twice must occur twice.
        auto const found = std::find(at, records.end(), record);
        if (found == records.end()) {
            ADD_FAILURE() << "missing or out of order: " << record << "\nrecords:\n"
                          << ::testing::PrintToString(records);
            return;
        }
        at = found + 1;
    }
}

// Seven requests share one run and may overlap, so no two of them may change the same file.
// three.txt is in the first request's list too, but that request fails at two.txt before it gets
// there, which leaves three.txt to the fifth.
TEST_F(UndoCommandsInvoke, UndoAllGoesInOrderStopsAtTheFirstFailureAndLogsEachStep)
{
    write_file(ws() / "zero.txt", "agent zero");
    write_file(ws() / "one.txt", "agent one");
    // 14 bytes, where the change says the agent left the 9 of "agent two", so the undo must refuse
    // this file.
    write_file(ws() / "two.txt", "edited by hand");
    write_file(ws() / "three.txt", "agent three");
    write_file(ws() / "made.txt", "made");
    // 200 characters, of which the log is expected to show the first 48 and the last 16, with one
    // ellipsis for the 136 between them.
    std::string const session = std::string(48, 's') + std::string(136, 'x') + std::string(16, 'e');
    std::string const token = std::string(48, 's') + "\u2026" + std::string(16, 'e');

    Json const changes = Json::array({
        {{"filePath", "zero.txt"}, {"before", "old zero"}, {"after", "agent zero"}, {"turnId", "t1"}},
        {{"file_path", "one.txt"}, {"before", "old one"}, {"type", "edit"}, {"after", "agent one"}},
        {{"filePath", "two.txt"}, {"before", "old two"}, {"after", "agent two"}},
        {{"filePath", "three.txt"}, {"before", "old three"}, {"after", "agent three"}},
    });
    auto const three = (ws() / "three.txt").string();
    // In order: the failing list, an empty list, an item whose filePath is null, a relative path
    // that climbs out, an absolute path inside the workspace, a creation, and a changes value of
    // the wrong type. The null filePath counts as missing although file_path is present.
    auto const answers = invoke(line("undo_all", {{"sessionId", session}, {"changes", changes}, {"workDir", ws().string()}})
        + line("undo_all", {{"sessionId", " s1 "}, {"changes", Json::array()}})
        + line("undo_all", {{"sessionId", "s2"}, {"changes", Json::array({{{"filePath", nullptr}, {"file_path", "x"}}})}})
        + line("undo_change", {{"sessionId", "s3"}, {"filePath", "../escape.txt"}, {"before", "x"}, {"workDir", ws().string()}})
        + line("undo_change", {{"sessionId", "s4"}, {"filePath", three}, {"before", "old three"}, {"type", " Edit "},
            {"after", "agent three"}, {"workDir", ws().string()}})
        + line("undo_change", {{"sessionId", "s5"}, {"filePath", " made.txt"}, {"type", "create"}, {"after", "made"},
            {"workDir", ws().string()}})
        + line("undo_all", {{"sessionId", "s6"}, {"changes", "zero.txt"}}));

    std::string const changed_outside
        = "文件已在 Kelvo 外部被修改。为了避免覆盖你的修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。";
    // The whole answer is compared: a failed undo_all gives the error alone, with no count of the
    // two items already reverted.
    EXPECT_EQ(answers.at(1), (Json{{"id", 1}, {"error", changed_outside}}));
    EXPECT_EQ(read_file(ws() / "zero.txt"), "old zero");
    EXPECT_EQ(read_file(ws() / "one.txt"), "old one");
    EXPECT_EQ(read_file(ws() / "two.txt"), "edited by hand");
    EXPECT_EQ(answers.at(2)["ok"], (Json{{"ok", true}, {"reverted", 0}, {"status", "success"}}));
    EXPECT_EQ(answers.at(3)["error"], "Undo change requires filePath.");
    EXPECT_EQ(answers.at(4)["error"], "Undo blocked: relative file path escapes workspace.");
    // The answer has the type trimmed and in lower case, whereas the start record checked below
    // keeps " Edit " as it was sent.
    EXPECT_EQ(answers.at(5)["ok"], (Json{{"filePath", three}, {"ok", true}, {"status", "success"}, {"type", "edit"}}));
    EXPECT_EQ(read_file(ws() / "three.txt"), "old three");
    EXPECT_EQ(answers.at(6)["ok"],
        (Json{{"filePath", "made.txt"}, {"ok", true}, {"status", "success"}, {"type", "create"}}));
    EXPECT_FALSE(fs::exists(ws() / "made.txt"));
    EXPECT_TRUE(answers.at(7)["error"].get<std::string>().starts_with("invalid args `changes` for command `undo_all`"))
        << answers.at(7);
    // The fields keep their declared order on the wire.
    EXPECT_EQ(answers.at(5)["ok"].begin().key(), "filePath");

    auto const records = undo_records();
    expect_in_order(records, {
        "info undo.info undo_all start sessionId=" + token + " count=4",
        "info undo.info undo_all item start sessionId=" + token + " index=0 "
            + summary("zero.txt", "zero.txt", "unknown", 8, 10),
        "info undo.info undo_all item success sessionId=" + token + " index=0 file=zero.txt",
        "info undo.info undo_all item start sessionId=" + token + " index=1 " + summary("one.txt", "one.txt", "edit", 7, 9),
        "info undo.info undo_all item success sessionId=" + token + " index=1 file=one.txt",
        "info undo.info undo_all item start sessionId=" + token + " index=2 "
            + summary("two.txt", "two.txt", "unknown", 7, 9),
        "warn undo.warn undo blocked current mismatch file=two.txt pathHash=" + fnv1a("two.txt")
            + " currentBytes=14 expectedAfterBytes=9",
        "warn undo.warn undo_all item failed sessionId=" + token + " index=2 file=two.txt error=" + changed_outside,
    });
    // expect_in_order cannot show that a record is absent, so this loop does: the third of four
    // items failed, and index 3 must not turn up.
    for (auto const& record : records)
        EXPECT_EQ(record.find("index=3"), std::string::npos) << record;
    expect_in_order(records, {"info undo.info undo_all start sessionId=s1 count=0",
                                 "info undo.info undo_all success sessionId=s1 reverted=0"});
    expect_in_order(records, {"info undo.info undo_all start sessionId=s2 count=1",
                                 "warn undo.warn undo_all item missing filePath sessionId=s2 index=0"});
    // Without after, the record says hasAfter=false and a count of 0. The hash covers the whole
    // "../escape.txt", though the name shown is its last part.
    expect_in_order(records, {
        "info undo.info undo_change start sessionId=s3 file=escape.txt pathHash=" + fnv1a("../escape.txt")
            + " type=unknown hasBefore=true beforeChars=1 hasAfter=false afterChars=0",
        "warn undo.warn undo_change failed sessionId=s3 file=escape.txt error="
        "Undo blocked: relative file path escapes workspace.",
    });
    expect_in_order(records, {
        "info undo.info undo_change start sessionId=s4 " + summary(three, "three.txt", " Edit ", 9, 11),
        "info undo.info undo_change success sessionId=s4 file=three.txt",
    });
    // The command's records name and hash the path as given, spaces included.
    expect_in_order(records, {
        "info undo.info undo_change start sessionId=s5 file= made.txt pathHash=" + fnv1a(" made.txt")
            + " type=create hasBefore=false beforeChars=0 hasAfter=true afterChars=4",
        "info undo.info undo_change success sessionId=s5 file= made.txt",
    });
    for (auto const& record : records) {
        EXPECT_EQ(record.find(ws().string()), std::string::npos) << "a full path in " << record;
        EXPECT_EQ(record.find("old zero"), std::string::npos) << "content in " << record;
    }
}

// A symlink inside the workspace cannot lead a restore or a delete outside it, through either command.
TEST_F(UndoCommandsInvoke, LinksOutOfTheWorkspaceAreRefusedAndNothingOutsideChanges)
{
    auto const outside = m_temp.path() / "outside";
    write_file(outside / "secret.txt", "secret");
    write_file(ws() / "keep.txt", "agent keep");
    fs::create_symlink(outside, ws() / "outlink");
    fs::create_symlink(outside / "secret.txt", ws() / "secretlink");
    std::string const escapes = "Undo blocked: relative file path escapes workspace.";
    std::string const outside_ws = "Undo blocked: file path is outside the workspace.";

    // The second request's after equals the content of secret.txt, so comparing contents would not
    // stop the delete; the path check has to. In the last request outlink/new.txt does not exist
    // yet, so the escape must be seen from its parent folder.
    auto const answers = invoke(
        line("undo_change", {{"sessionId", "a"}, {"filePath", "outlink/secret.txt"}, {"before", "pwn"}, {"workDir", ws().string()}})
        + line("undo_change", {{"sessionId", "b"}, {"filePath", "secretlink"}, {"type", "create"}, {"after", "secret"},
            {"workDir", ws().string()}})
        + line("undo_change", {{"sessionId", "c"}, {"filePath", (outside / "secret.txt").string()}, {"before", "pwn"}})
        + line("undo_all", {{"sessionId", "d"}, {"workDir", ws().string()},
            {"changes", Json::array({{{"filePath", "keep.txt"}, {"before", "old keep"}, {"after", "agent keep"}},
                {{"filePath", "outlink/new.txt"}, {"before", "pwn"}, {"type", "delete"}}})}}));

    EXPECT_EQ(answers.at(1)["error"], escapes);
    EXPECT_EQ(answers.at(2)["error"], escapes);
    EXPECT_EQ(answers.at(3)["error"], outside_ws);
    EXPECT_EQ(answers.at(4)["error"], escapes);
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    // The link itself must survive too, since the undo of a creation deletes.
    EXPECT_TRUE(fs::is_symlink(ws() / "secretlink"));
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_EQ(read_file(ws() / "keep.txt"), "old keep"); // items before the failure stay undone
}

// A FIFO an agent made where a changed file was: each undo answers the unreadable-file refusal at once, and
// eight of them together leave the program and its Gateway answering.
TEST(UndoOnAFifo, IsRefusedAtOnceAndBlocksNothing)
{
    using namespace std::chrono_literals;
    gateway_test::TempDir home;
    auto const ws = home.path() / "ws";
    fs::create_directories(ws);
    // Nobody opens the other end, so an ordinary blocking open for reading would wait without end.
    ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
    gateway_test::KelvoInvokeProcess invoke(home, gateway_test::demo_gateway_env(home.path() / "record.jsonl"));
    ASSERT_TRUE(invoke.read_event("gateway:ready"));

    constexpr std::uint64_t UNDOS = 8;
    // Even rounds send undo_change and odd ones undo_all, so answer ids 1, 3, 5 and 7 belong to
    // undo_change.
    for (std::uint64_t i = 0; i < UNDOS; ++i) {
        auto const command = i % 2 == 0 ? "undo_change" : "undo_all";
        Json args = i % 2 == 0
            ? Json{{"sessionId", "s"}, {"filePath", "pipe"}, {"before", "old"}, {"after", "new"}, {"workDir", ws.string()}}
            : Json{{"sessionId", "s"}, {"workDir", ws.string()},
                   {"changes", Json::array({{{"filePath", "pipe"}, {"before", "old"}, {"after", "new"}}})}};
        invoke.send(Json{{"cmd", command}, {"args", std::move(args)}});
    }
    invoke.send(Json{{"cmd", "ping"}, {"args", Json::object()}});
    invoke.send(Json{{"cmd", "new_chat"}, {"args", {{"mode", "chat"}, {"sessionId", "after-the-pipes"}}}});
    // Answers come in any order.
    std::map<std::uint64_t, Json> answers;
    (void)invoke.read_until(
        [&](Json const& line) {
            if (line.contains("id"))
                answers[line["id"].get<std::uint64_t>()] = line;
            // Ten answers are due, ids 1 to 10: the eight undos, ping and new_chat. Lines without
            // an id do not count.
            return answers.size() == UNDOS + 2;
        },
        20s);
    // Fatal, because operator[] below would quietly insert an empty value for an id that has no
    // answer.
    ASSERT_EQ(answers.size(), UNDOS + 2);
    for (std::uint64_t id = 1; id <= UNDOS; ++id)
        EXPECT_EQ(answers[id]["error"], "无法读取当前文件，暂时无法撤回。请刷新变更或手动处理该文件后再试。") << id;
    EXPECT_EQ(answers[UNDOS + 1]["ok"], "pong");
    EXPECT_EQ(answers[UNDOS + 2]["ok"]["sessionId"], "after-the-pipes");
    auto const exited = invoke.finish(15s);
    ASSERT_TRUE(exited) << "the program exits at the end of its input";
    // A refused undo leaves the pipe in place, neither deleted nor replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(ws / "pipe"));
}

} // namespace
