// The renderer file commands through the real dispatcher and command table, driven by kelvo-invoke
// lines, on a temporary tree with HOME pointed into it.
#include "root_support/renderer_fs_sequence.h"
#include "gateway/runtime/kelvo_invoke_process.h"
#include "logging/app_home.h"
#include "support/private_modes.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each test gets a temporary tree of its own. Planting files grants nothing: a test must send
// `renderer_fs_allow_paths` or `renderer_fs_set_workspace_root` in the same run as the calls that
// depend on it.
class RendererFsInvokeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so it needs a writable string, and `pattern` holds
        // the real name afterwards.
        std::string pattern = (fs::temp_directory_path() / "kelvo-rendererfs-it-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The temporary directory may itself sit behind a link. The canonical form gives the tests
        // one spelling, both to send and to compare with the paths in answers.
        root = fs::canonical(pattern);
        fs::create_directories(root / "home");
        fs::create_directories(root / "granted");
        fs::create_directories(root / "ws");
        // Each digit equals its own offset, so the answer to a range shows where the read began.
        write(root / "granted" / "digits.txt", "0123456789");
        write(root / "granted" / "empty.bin", "");
        // Lies beside `granted` and `ws`, not below them, so opening those two must not open this
        // file.
        write(root / "private.txt", "secret");
        write(root / "ws" / "old.txt", "old");
    }

    void TearDown() override
    {
        // The overload with an error code does not throw, so a failed clean-up cannot turn a
        // passing test into a failing one.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The stream is a temporary: it is flushed and closed at the end of the statement, so a
    // process started next sees the whole text. An existing file is truncated.
    static void write(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

    // A file that cannot be opened reads as an empty string, so comparing with a non-empty text
    // also shows that the file exists.
    static std::string read(fs::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs the lines in one process (grants live as long as it does) and answers the lines by id.
    std::map<std::uint64_t, json> invoke(std::vector<json> const& requests)
    {
        // The requests carry no id. The answers are numbered from 1 in line order, so `answers[3]`
        // belongs to the third request. dump() escapes line breaks inside strings, which keeps
        // each request on one line.
        std::string input;
        for (auto const& request : requests)
            input += request.dump() + "\n";
        // With HOME inside the tree, what the program keeps under the home folder goes away with
        // the test.
        auto run = test_support::run_program({test_support::build_path("tools/kelvo-invoke")},
                                             {.input = input, .env = {{"HOME", (root / "home").string()}}, .unset_env = {}});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::map<std::uint64_t, json> answers;
        for (auto const& line : test_support::lines_of(run.out)) {
            auto value = json::parse(line);
            if (value.contains("id"))
                answers[value["id"].get<std::uint64_t>()] = value;
        }
        // A lost answer leaves the map short. The check is an EXPECT because the ASSERT macros
        // return without a value and so do not compile in a function that returns one.
        EXPECT_EQ(answers.size(), requests.size()) << run.out;
        return answers;
    }

    std::string at(char const* name) const { return (root / name).string(); }

    fs::path root;
};

// The ten calls share one process and their order counts: the first two open `granted` and `ws`,
// and the successful calls after them depend on that. The refusals are mixed in to show that a
// failed call does not stop the ones behind it.
TEST_F(RendererFsInvokeTest, GrantedReadsWritesAndDeletesThroughTheDispatcher)
{
    auto granted = (root / "granted").string();
    auto ws = (root / "ws").string();
    auto answers = invoke({
        {{"cmd", "renderer_fs_allow_paths"}, {"args", {{"items", {{{"path", granted}, {"recursive", true}}}}}}},
        {{"cmd", "renderer_fs_set_workspace_root"}, {"args", {{"path", ws}}}},
        {{"cmd", "renderer_fs_stat"}, {"args", {{"path", granted + "/digits.txt"}}}},
        {{"cmd", "renderer_fs_read_file_range"},
         {"args", {{"path", granted + "/digits.txt"}, {"offset", 7}, {"length", 8388608}}}},
        {{"cmd", "renderer_fs_sha256_file"}, {"args", {{"path", granted + "/empty.bin"}}}},
        {{"cmd", "renderer_fs_write_file"}, {"args", {{"path", ws + "/a/b/new.txt"}, {"bytes", {104, 105}}}}},
        {{"cmd", "renderer_fs_read_file"}, {"args", {{"path", at("private.txt")}}}},
        {{"cmd", "renderer_fs_delete_paths"}, {"args", {{"paths", {" ", ws + "/old.txt", ws + "/missing"}}}}},
        {{"cmd", "renderer_fs_read_file_range"},
         {"args", {{"path", at("private.txt")}, {"offset", 0}, {"length", 0}}}},
        {{"cmd", "renderer_fs_allow_paths"}, {"args", {{"items", {{{"recursive", true}}}}}}},
    });

    EXPECT_EQ(answers[1], (json{{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(answers[2], (json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(answers[3]["ok"], (json{{"isFile", true}, {"isDirectory", false}, {"size", 10}}));
    // Ten bytes from offset 7 leave three, '7', '8' and '9', or 55, 56 and 57. The length asked
    // for is the largest accepted, and running past the end is no error.
    EXPECT_EQ(answers[4]["ok"], json::parse("[55,56,57]"));
    // The SHA-256 of no bytes at all: an empty file is hashed like any other.
    EXPECT_EQ(answers[5]["ok"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The folders `a` and `a/b` did not exist, so success here means that the write created them.
    EXPECT_EQ(answers[6], (json{{"id", 6}, {"ok", nullptr}}));
    EXPECT_EQ(answers[7]["error"], "renderer fs access denied");
    // Each path has its own outcome, in the order of the request. The blank first path fails
    // without keeping `old.txt` from being deleted, and the call as a whole still answers `ok`.
    EXPECT_EQ(answers[8]["ok"],
              (json::array({
                  {{"path", " "}, {"ok", false}, {"error", "path is required"}},
                  {{"path", ws + "/old.txt"}, {"ok", true}, {"error", nullptr}},
                  {{"path", ws + "/missing"},
                   {"ok", false},
                   {"error", "delete failed for " + ws + "/missing: No such file or directory (os error 2)"}},
              })));
    // The file is not granted either, yet the answer is about the length: the range is checked
    // before access.
    EXPECT_EQ(answers[9]["error"], "range length must be between 1 and 8388608 bytes");
    // An item without a `path` is refused while the arguments are decoded. Only the start of the
    // message is compared, as the rest is the decoder's detail.
    EXPECT_TRUE(answers[10]["error"].get<std::string>().starts_with("invalid args `items` for command "
                                                                     "`renderer_fs_allow_paths`"))
        << answers[10].dump();

    EXPECT_EQ(read(root / "ws" / "a" / "b" / "new.txt"), "hi");
    EXPECT_FALSE(fs::exists(root / "ws" / "old.txt"));
}

// Both runs use the same HOME, so a grant kept on disk would let the second run's read through.
TEST_F(RendererFsInvokeTest, GrantsDoNotOutliveTheProcess)
{
    auto file = (root / "granted" / "digits.txt").string();
    auto first = invoke({
        {{"cmd", "renderer_fs_allow_paths"}, {"args", {{"items", {{{"path", file}}}}}}},
        {{"cmd", "renderer_fs_read_text_file"}, {"args", {{"path", file}}}},
    });
    EXPECT_EQ(first[2]["ok"], "0123456789");
    auto second = invoke({{{"cmd", "renderer_fs_read_text_file"}, {"args", {{"path", file}}}}});
    // The new process numbers from 1 again, so its only answer has id 1.
    EXPECT_EQ(second[1]["error"], "renderer fs access denied");
}

// The answer lines of a run, by id, without the id.
std::vector<json> without_ids(std::map<std::uint64_t, json> answers)
{
    std::vector<json> values;
    // A std::map is walked in ascending key order, so the values come out in call order: index 0
    // holds the answer with id 1. The map is the function's own copy, which allows the erase and
    // the move.
    for (auto& [id, answer] : answers) {
        answer.erase("id");
        values.push_back(std::move(answer));
    }
    return values;
}

// The calls sent one at a time set the expected answers and file contents; each piped run must
// then reproduce both from a freshly planted tree.
TEST_F(RendererFsInvokeTest, ABatchPipedAtOnceAnswersAsTheCallsSentOneAtATime)
{
    auto const granted = root / "granted";
    auto const ws = root / "ws";
    auto const calls = renderer_fs_test::order_sensitive_sequence(granted, ws);
    // Pins the length of the shared sequence and makes the fixed indexes used below valid.
    ASSERT_EQ(calls.size(), 32u);

    // The calls change the tree, so it is planted anew before each run; otherwise a run would
    // start from what the last one left.
    renderer_fs_test::plant_sequence_tree(granted, ws);
    std::vector<json> one_at_a_time;
    {
        // The process is declared after its home and so is destroyed first. Both are gone before
        // the files are read below.
        test_support::TempDir home("rendererfs-one-by-one");
        gateway_test::KelvoInvokeProcess process(home, {{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}});
        for (auto const& call : calls) {
            // The next call is sent only once this one has its answer, so no two calls are under
            // way together.
            auto answer = process.call(call["cmd"].get<std::string>(), call["args"]);
            ASSERT_TRUE(answer) << call.dump();
            answer->erase("id");
            one_at_a_time.push_back(*answer);
        }
    }
    // The comparison means something only if order matters. The first call is denied and the third
    // reads the file, so a batch that ran them in another order could not give the same answers.
    EXPECT_EQ(one_at_a_time[0], (json{{"error", "renderer fs access denied"}}));
    EXPECT_EQ(one_at_a_time[2], (json{{"ok", "0123456789"}}));
    // Answers alone could agree while writes landed in a different order, so the final contents
    // are kept too. The bar marks where one file's text ends and the other's begins.
    auto const after_one_at_a_time = read(ws / "old.txt") + "|" + read(ws / "sub" / "deep.txt");

    // A fault in ordering may show only under some thread timings, hence the repeats.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        renderer_fs_test::plant_sequence_tree(granted, ws);
        auto const at_once = without_ids(invoke(calls));
        ASSERT_EQ(at_once.size(), one_at_a_time.size());
        for (std::size_t number = 0; number < at_once.size(); ++number)
            EXPECT_EQ(at_once[number], one_at_a_time[number]) << "call " << number + 1;
        EXPECT_EQ(read(ws / "old.txt") + "|" + read(ws / "sub" / "deep.txt"), after_one_at_a_time);
    }
}

// Only the count and the framing of the answers are checked here, not their content, so calls that
// end in an error serve as well as those that succeed.
TEST_F(RendererFsInvokeTest, TwoThousandPipelinedCallsAcrossFamiliesAreEachAnsweredOnceOnALineOfTheirOwn)
{
    auto const file = (root / "granted" / "digits.txt").string();
    // The kinds are dealt out in turn by `i % 9`. As 2000 is 222 rounds of nine and two more, the
    // first two kinds are sent 223 times and the others 222 times. The last kind lacks its
    // arguments on purpose: a refused call must be answered once as well.
    std::vector<json> const kinds = {
        {{"cmd", "ping"}},
        {{"cmd", "renderer_fs_allow_paths"}, {"args", {{"items", {{{"path", file}}}}}}},
        {{"cmd", "renderer_fs_read_text_file"}, {"args", {{"path", file}}}},
        {{"cmd", "save_api_key_for_env"}, {"args", {{"envKey", "load"}, {"key", "k"}}}},
        {{"cmd", "get_api_key_for_env"}, {"args", {{"envKey", "load"}}}},
        {{"cmd", "get_log_paths"}},
        {{"cmd", "get_gateway_diagnostics"}},
        {{"cmd", "read_clipboard_file_paths"}},
        {{"cmd", "renderer_fs_stat"}},
    };
    std::string input;
    constexpr std::uint64_t CALLS = 2000;
    for (std::uint64_t i = 0; i < CALLS; ++i)
        input += kinds[i % kinds.size()].dump() + "\n";
    // The bus address names a socket that the test never creates, so the run does not reach the
    // desktop session of whoever starts it.
    auto run = test_support::run_program({test_support::build_path("tools/kelvo-invoke")},
        {.input = input,
         .env = {{"HOME", (root / "home").string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}},
         .unset_env = {}, .deadline = std::chrono::seconds(120)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::map<std::uint64_t, int> answered;
    for (auto const& line : test_support::lines_of(run.out)) {
        auto const value = json::parse(line); // one answer per line: two on a line would not parse
        // Events are not answers to a call and carry no count here; any other line must have an
        // id.
        if (value.contains("event"))
            continue;
        ASSERT_TRUE(value.contains("id")) << line;
        ++answered[value["id"].get<std::uint64_t>()];
    }
    // Checked before the loop, because `answered[id]` would insert a missing id. With 2000
    // distinct ids in the map and each of 1 to 2000 found once, there is no room for a stray id.
    ASSERT_EQ(answered.size(), CALLS);
    for (std::uint64_t id = 1; id <= CALLS; ++id)
        ASSERT_EQ(answered[id], 1) << "id " << id;
}

// Only a regular file is read: a FIFO would hold the open (and the ordered lane behind it, exit included) until a
// writer came, and a device such as /dev/zero would be read until memory ran out. Each is refused at once with the
// command's own error; the regular file beside them still reads.
TEST_F(RendererFsInvokeTest, ReadsRefuseAnythingButARegularFileAtOnce)
{
    auto const granted = root / "granted";
    ASSERT_EQ(::mkfifo((granted / "pipe").c_str(), 0600), 0);
    // The two devices fail differently if read: `/dev/zero` never ends, while `/dev/null` ends at
    // once and would pass for an empty file. Refusing the second shows that the kind of file is
    // checked, not the amount of data.
    fs::create_symlink("/dev/zero", granted / "zero-link");
    fs::create_symlink("/dev/null", granted / "device-link");
    struct Row {
        char const* name;
        bool regular;
    };
    std::vector<Row> const rows = {{"pipe", false}, {"zero-link", false}, {"device-link", false}, {"digits.txt", true}};
    std::vector<json> requests;
    for (auto const& row : rows) {
        auto const path = (granted / row.name).string();
        // A link is granted by its own name: the grant reaches the device it names.
        requests.push_back({{"cmd", "renderer_fs_allow_paths"}, {"args", {{"items", {{{"path", path}}}}}}});
        requests.push_back({{"cmd", "renderer_fs_read_file"}, {"args", {{"path", path}}}});
        requests.push_back({{"cmd", "renderer_fs_read_text_file"}, {"args", {{"path", path}}}});
        requests.push_back({{"cmd", "renderer_fs_read_file_range"}, {"args", {{"path", path}, {"offset", 0}, {"length", 4}}}});
        requests.push_back({{"cmd", "renderer_fs_sha256_file"}, {"args", {{"path", path}}}});
    }
    auto answers = invoke(requests);
    for (std::size_t at = 0; at < rows.size(); ++at) {
        SCOPED_TRACE(rows[at].name);
        // Each row sends five requests, the grant and four reads, and ids start at 1. Row 3,
        // `digits.txt`, therefore has ids 16 to 20.
        auto const first = at * 5 + 1;
        // The grant succeeds for the FIFO and the devices too, so the refusals that follow come
        // from the reads and not from access.
        EXPECT_EQ(answers[first], (json{{"id", first}, {"ok", nullptr}}));
        if (rows[at].regular) {
            // The file's bytes as numbers: '0' is 48 and '9' is 57.
            EXPECT_EQ(answers[first + 1]["ok"], json::parse("[48,49,50,51,52,53,54,55,56,57]"));
            EXPECT_EQ(answers[first + 2]["ok"], "0123456789");
            EXPECT_EQ(answers[first + 3]["ok"], json::parse("[48,49,50,51]"));
            EXPECT_EQ(answers[first + 4]["ok"], "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
            continue;
        }
        // The reason is the same for all four reads, but the prefix is not: the whole-file reads
        // name their own action, while the range and the hash both report a failed open.
        EXPECT_EQ(answers[first + 1]["error"], "read file failed: not a regular file");
        EXPECT_EQ(answers[first + 2]["error"], "read text file failed: not a regular file");
        EXPECT_EQ(answers[first + 3]["error"], "open file failed: not a regular file");
        EXPECT_EQ(answers[first + 4]["error"], "open file failed: not a regular file");
    }
}

// Reads of a FIFO in a row leave the lane free: the ping, the write and the end of input after them are answered
// and the process ends well before the run's deadline, which only a wait on the FIFO would reach.
TEST_F(RendererFsInvokeTest, ReadsOfAFifoLeaveTheLaneAndTheExitFree)
{
    auto const pipe = (root / "granted" / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The ids follow from the order built here: 1 and 2 are the grants, 3 to 10 the eight reads,
    // 11 the ping and 12 the write.
    std::vector<json> requests = {
        {{"cmd", "renderer_fs_allow_paths"}, {"args", {{"items", {{{"path", pipe}}}}}}},
        {{"cmd", "renderer_fs_set_workspace_root"}, {"args", {{"path", at("ws")}}}},
    };
    // Each of the four reads twice.
    for (int round = 0; round < 2; ++round) {
        for (char const* command : {"renderer_fs_read_file", "renderer_fs_read_text_file", "renderer_fs_sha256_file"})
            requests.push_back({{"cmd", command}, {"args", {{"path", pipe}}}});
        requests.push_back({{"cmd", "renderer_fs_read_file_range"}, {"args", {{"path", pipe}, {"offset", 0}, {"length", 4}}}});
    }
    requests.push_back({{"cmd", "ping"}});
    requests.push_back({{"cmd", "renderer_fs_write_file"}, {"args", {{"path", at("ws") + "/after.txt"}, {"bytes", {111, 107}}}}});
    std::string input;
    for (auto const& request : requests)
        input += request.dump() + "\n";
    // Run directly and not through invoke(), because the test needs its own deadline and the
    // `timed_out` flag.
    auto const run = test_support::run_program({test_support::build_path("tools/kelvo-invoke")},
        {.input = input, .env = {{"HOME", (root / "home").string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}},
         .unset_env = {}, .deadline = std::chrono::seconds(10)});
    ASSERT_FALSE(run.timed_out) << run.out;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::map<std::uint64_t, json> answers;
    for (auto const& line : test_support::lines_of(run.out)) {
        auto value = json::parse(line);
        if (value.contains("id"))
            answers[value["id"].get<std::uint64_t>()] = value;
    }
    ASSERT_EQ(answers.size(), requests.size()) << run.out;
    // The prefix differs between the commands, so only the shared ending is compared.
    for (std::uint64_t id = 3; id <= 10; ++id)
        EXPECT_TRUE(answers[id]["error"].get<std::string>().ends_with("failed: not a regular file")) << answers[id].dump();
    EXPECT_EQ(answers[11]["ok"], "pong");
    EXPECT_EQ(answers[12], (json{{"id", 12}, {"ok", nullptr}}));
    // The bytes 111 and 107 are "ok": the write behind the refused reads reached the disk.
    EXPECT_EQ(read(root / "ws" / "after.txt"), "ok");
}

// A new file the renderer writes where the user chose gets 0666 as the user's umask narrows it, as their other
// programs' files do; a file that was there keeps its bits; and the program's own folders stay private.
TEST_F(RendererFsInvokeTest, ANewFileWhereTheUserChoseKeepsTheirUmask)
{
    // 0666 without the bits of 022 is 0644, and without those of 077 it is 0600.
    for (auto const& [mask, created] : {std::pair{mode_t{022}, fs::perms{0644}}, std::pair{mode_t{077}, fs::perms{0600}}}) {
        // Takes the mask apart into three octal digits, since std::to_string would print 022 as
        // 18.
        SCOPED_TRACE("umask 0" + std::to_string(mask >> 6 & 7) + std::to_string(mask >> 3 & 7) + std::to_string(mask & 7));
        // A child process inherits the umask, so it has to be set before invoke() starts the
        // program.
        test_support::UmaskScope const scope(mask);
        auto const ws = root / ("ws-" + std::to_string(mask));
        fs::create_directories(ws);
        write(ws / "kept.txt", "old");
        // Setting permissions explicitly is not narrowed by the umask. 0640 differs from both
        // values expected of a new file, so replacing the file instead of writing into it would
        // show.
        fs::permissions(ws / "kept.txt", fs::perms{0640});
        // The log entry gives the program something to write in its own folder, whose modes are
        // checked at the end of the round.
        auto answers = invoke({
            {{"cmd", "renderer_fs_set_workspace_root"}, {"args", {{"path", ws.string()}}}},
            {{"cmd", "renderer_fs_write_file"}, {"args", {{"path", (ws / "new.txt").string()}, {"bytes", {104, 105}}}}},
            {{"cmd", "renderer_fs_write_file"}, {"args", {{"path", (ws / "kept.txt").string()}, {"bytes", {104, 105}}}}},
            {{"cmd", "append_logs"}, {"args", {{"entries", {{{"source", "ui"}, {"event", "umask.check"}}}}}}},
        });
        for (auto const& [id, answer] : answers)
            EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(fs::status(ws / "new.txt").permissions(), created);
        EXPECT_EQ(fs::status(ws / "kept.txt").permissions(), fs::perms{0640});
        EXPECT_EQ(read(ws / "kept.txt"), "hi");
        // Compared with an empty list, not just tested for emptiness, so that a failure prints the
        // offending paths.
        EXPECT_EQ(test_support::paths_not_private(root / "home" / std::string(logging::app_data_dir_name())),
                  std::vector<std::string>{});
    }
}

} // namespace
