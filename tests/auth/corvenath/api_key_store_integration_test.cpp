// The five API-key commands through the real kelvo-invoke: in a D-Bus session with an unlocked gnome-keyring
// (the Secret Service), with a locked keyring whose prompt is dismissed or waits until the test unlocks it (a
// fake Secret Service), and with no reachable bus, where keys land in the private fallback file. Calls piped at
// once take effect in the order sent.
#include "auth/corvenath/browser_flow_fixture.h"

#include "support/private_bus_launcher.h"
#include "support/wait_until.h"

#include <csignal>
#include <sys/stat.h>

using namespace browser_flow_test;

namespace {

// Drives kelvo-invoke as a child process and checks its answers, the credentials files and the
// recorded keyring calls. The chosen Bus decides which launcher wraps the process and so which
// store it can reach. Sessions of one test share a temporary HOME, so what one session stores can
// be read by the next. Calls are either made one at a time through ok() or sent in bulk and
// matched to their answers by id, the number of the input line counted from 1 in each process.
enum class Bus { Keyring, Locked, Unreachable };

// Each test gets a fresh fixture and so its own HOME. The sessions are locals of the test body, so
// they end before m_home is destroyed.
class ApiKeyStore : public ::testing::Test {
protected:
    // One kelvo-invoke session; with the keyring, gnome-keyring unlocks (or creates) the login keyring in HOME.
    std::unique_ptr<gateway_test::KelvoInvokeProcess> session(Bus bus, std::vector<std::pair<std::string, std::string>> env = {})
    {
        env.emplace_back("KELVO_DISABLE_GATEWAY_RUNTIME", "1");
        // The shell takes the stderr path as $0 and the command that follows as "$@". Appending
        // keeps the output of earlier sessions in the same test, and exec keeps the process id, so
        // with no further launcher a signal sent to that id reaches the program and not a shell
        // around it.
        std::vector<std::string> launcher{"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", stderr_file().string()};
        if (bus == Bus::Unreachable) {
            // An address that leads nowhere makes the connection fail for certain. With the
            // variable merely unset, a client library could still find the user's own session bus.
            env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        } else if (bus == Bus::Locked) {
            auto const script = (fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_secret_service.py").string();
            auto const record = secret_record().string();
            // Starts the fake in the background and holds the program back until the fake creates
            // its ready file, for at most 3000 waits of 0.01 s, about 30 s. Its output goes to
            // stderr, because stdout carries the answers the tests parse.
            auto const bus = test_support::private_bus_launcher("/usr/bin/python3 '" + script + "' '" + record + "' '"
                + record + ".ready' >&2 & n=0; while [ ! -e '" + record + ".ready' ] && [ $n -lt 3000 ]; do "
                "sleep 0.01; n=$((n+1)); done");
            launcher.insert(launcher.end(), bus.begin(), bus.end());
        } else {
            auto const bus = test_support::keyring_bus_launcher();
            launcher.insert(launcher.end(), bus.begin(), bus.end());
        }
        return std::make_unique<gateway_test::KelvoInvokeProcess>(m_home, std::move(env), std::move(launcher));
    }
    fs::path stderr_file() const { return m_home.path() / "stderr.txt"; }
    fs::path secret_record() const { return m_home.path() / "secret-calls.txt"; }
    // The first candidate for reads and writes when the keyring does not serve a key.
    fs::path data_file() const { return m_home.path() / ".local" / "share" / "Kelvo" / "credentials.json"; }
    // The second candidate, used when the first gives no string for the key or cannot be written.
    fs::path test_file() const { return m_home.path() / ".kelvo-test" / "credentials.json"; }

    // Makes one call and waits for its answer. A missing answer or an error is recorded as a
    // failure here and yields null, which equals a save's success value, so the check inside this
    // helper is what catches a failed save.
    static Json ok(gateway_test::KelvoInvokeProcess& process, std::string const& command, Json args = Json::object())
    {
        auto answer = process.call(command, std::move(args));
        EXPECT_TRUE(answer && answer->contains("ok")) << command << " " << answer.value_or(Json()).dump();
        return answer ? answer->value("ok", Json()) : Json();
    }

    gateway_test::TempDir m_home{"api-key-store"};
};

// The inner scope ends the first process before the second starts, so the values read back cannot
// come from its memory.
TEST_F(ApiKeyStore, KeyringKeysHoldAcrossSessionsUntrimmedWithoutAFile)
{
    {
        auto first = session(Bus::Keyring);
        EXPECT_EQ(ok(*first, "save_api_key", {{"key", " p1 "}}), nullptr);
        // The environment name is trimmed and its case ignored, so " qa.2 " and "QA.2" name one
        // account, while the key keeps its spaces.
        EXPECT_EQ(ok(*first, "save_api_key_for_env", {{"envKey", " qa.2 "}, {"key", " q2 "}}), nullptr);
    }
    auto second = session(Bus::Keyring);
    EXPECT_EQ(ok(*second, "get_api_key"), " p1 ");
    // "prod" is the account that the commands without an environment use.
    EXPECT_EQ(ok(*second, "get_api_key_for_env", {{"envKey", "prod"}}), " p1 ");
    EXPECT_EQ(ok(*second, "get_api_key_for_env", {{"envKey", "QA.2"}}), " q2 ");
    EXPECT_EQ(ok(*second, "has_api_key"), true);
    // An account that was never saved reads as an empty string, not as an error.
    EXPECT_EQ(ok(*second, "get_api_key_for_env", {{"envKey", "other"}}), "");
    EXPECT_FALSE(fs::exists(data_file()));
    EXPECT_FALSE(fs::exists(test_file()));
}

TEST_F(ApiKeyStore, ALockedKeyringFailsTheReadsAndKeepsItemAndFileAsTheyWere)
{
    fs::create_directories(data_file().parent_path());
    // The file holds a value for the locked account too, so a read that fell through to it would
    // return "from-file" in place of the error. It is written on one line, unlike the program's
    // indented output, so even a rewrite with equal content would fail the comparison below.
    std::string const file = R"({"api_key": "from-file", "api_key_other": "other-file"})";
    std::ofstream(data_file()) << file;
    auto store = session(Bus::Locked);
    struct Row {
        char const* command;
        Json args;
    };
    Row const rows[] = {{"get_api_key", Json::object()},
                        {"get_api_key_for_env", {{"envKey", "prod"}}},
                        {"has_api_key", Json::object()}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.command);
        auto answer = store->call(row.command, row.args);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("error", Json()), "The keyring is locked; unlock it to use the stored API key")
            << answer->dump();
    }
    // No item for that account: the file is read as without a keyring.
    EXPECT_EQ(ok(*store, "get_api_key_for_env", {{"envKey", "other"}}), "other-file");
    store.reset();
    EXPECT_EQ(read_text(data_file()), file);
    // The record shows that the reads did ask for an unlock but made none of the calls that would
    // change a stored item.
    auto const calls = read_text(secret_record());
    EXPECT_NE(calls.find("Prompt.Prompt"), std::string::npos) << calls;
    for (auto const* write : {"SetSecret", "CreateItem", "Delete"})
        EXPECT_EQ(calls.find(write), std::string::npos) << write << " in " << calls;
}

// While the keyring has no entry, the read finds "old" in the file. Saving an empty key must also
// take api_key out of the file, or the old key would come back; the unrelated member survives.
TEST_F(ApiKeyStore, KeyringSaveOfAnEmptyKeyHidesAnOldFallbackKey)
{
    fs::create_directories(data_file().parent_path());
    std::ofstream(data_file()) << R"({"api_key": "old", "other": 1})";
    auto store = session(Bus::Keyring);
    EXPECT_EQ(ok(*store, "get_api_key"), "old");
    EXPECT_EQ(ok(*store, "save_api_key", {{"key", ""}}), nullptr);
    EXPECT_EQ(ok(*store, "get_api_key"), "");
    EXPECT_EQ(ok(*store, "has_api_key"), false);
    EXPECT_EQ(read_text(data_file()), "{\n  \"other\": 1\n}");
}

TEST_F(ApiKeyStore, AnOversizedKeyFallsBackAndReadsBack)
{
    auto store = session(Bus::Keyring);
    // The limit is inclusive: 2560 bytes still fit into the keyring and create no file, while one
    // byte more goes to the file.
    std::string const at_limit(2560, 'a');
    EXPECT_EQ(ok(*store, "save_api_key", {{"key", at_limit}}), nullptr);
    EXPECT_FALSE(fs::exists(data_file()));
    std::string const oversized(2561, 'x');
    EXPECT_EQ(ok(*store, "save_api_key", {{"key", oversized}}), nullptr);
    EXPECT_EQ(ok(*store, "get_api_key"), oversized); // the older keyring entry no longer hides it
    EXPECT_TRUE(fs::exists(data_file()));
    (void)store->finish(15s);
    // Read after the process has finished, so that its messages are complete. The message may give
    // the sizes but must not contain the key.
    auto const err = read_text(stderr_file());
    EXPECT_NE(err.find("[auth] Secret Service write failed, falling back to file: credential blob is too large for the "
                       "Secret Service (2561 > 2560 bytes)"),
              std::string::npos);
    EXPECT_EQ(err.find(oversized), std::string::npos);
    EXPECT_NE(test_support::read_log_records(m_home.path()).text.find("auth.credentials.secret_service_write_fallback"),
              std::string::npos);
}

TEST_F(ApiKeyStore, WithoutABusKeysGoToAPrivateFileInKeyOrder)
{
    auto store = session(Bus::Unreachable);
    EXPECT_EQ(ok(*store, "save_api_key_for_env", {{"envKey", " qa.2 "}, {"key", "k"}}), nullptr);
    // The dot of the trimmed name becomes an underscore in the member name: "qa.2" is stored as
    // api_key_qa_2.
    EXPECT_EQ(read_text(data_file()), "{\n  \"api_key_qa_2\": \"k\"\n}");
    struct stat file_status {};
    ASSERT_EQ(::stat(data_file().c_str(), &file_status), 0);
    // The mask drops the file type but keeps the special bits, so the comparison demands
    // owner-only access and nothing else: 0600 for the file and 0700 for its folder.
    EXPECT_EQ(file_status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(data_file().parent_path().c_str(), &file_status), 0);
    EXPECT_EQ(file_status.st_mode & 07777, 0700u);

    EXPECT_EQ(ok(*store, "save_api_key", {{"key", "p"}}), nullptr);
    // api_key was saved second but stands first, as members are written in name order and not in
    // order of arrival.
    EXPECT_EQ(read_text(data_file()), "{\n  \"api_key\": \"p\",\n  \"api_key_qa_2\": \"k\"\n}");
    EXPECT_EQ(ok(*store, "get_api_key_for_env", {{"envKey", "qa.2"}}), "k");
    EXPECT_EQ(ok(*store, "has_api_key"), true);
    EXPECT_EQ(ok(*store, "save_api_key", {{"key", ""}}), nullptr);
    EXPECT_EQ(ok(*store, "get_api_key"), "");
    EXPECT_EQ(ok(*store, "has_api_key"), false);
    EXPECT_FALSE(fs::exists(test_file()));
}

// Sends the saves of keys `first`..`first + count - 1` all at once; the answers are then read in any order.
void send_saves(gateway_test::KelvoInvokeProcess& store, int first, int count)
{
    // Name and value carry the same number, so a reader can tell exactly which save was lost or
    // mixed up. Nothing is awaited between the sends.
    for (int key = first; key < first + count; ++key)
        store.send(Json{{"cmd", "save_api_key_for_env"}, {"args", {{"envKey", "env" + std::to_string(key)}, {"key", "k" + std::to_string(key)}}}});
}

// The answers of the first `count` lines the process numbered.
std::vector<Json> answers_of(gateway_test::KelvoInvokeProcess& store, int count)
{
    std::vector<Json> answers(count);
    for (int seen = 0; seen < count; ++seen) {
        // Lines without an id are not answers to calls and are skipped.
        auto line = store.read_until([](Json const& line) { return line.contains("id"); });
        if (!line)
            break;
        auto const id = line->value("id", 0);
        // Answers may arrive in any order; id 1 goes to index 0. A line without "ok" is stored
        // whole, so a comparison that fails prints the error.
        if (id >= 1 && id <= count)
            answers[id - 1] = line->contains("ok") ? (*line)["ok"] : *line;
    }
    return answers;
}

TEST_F(ApiKeyStore, WithoutABusSavesSentTogetherAllLand)
{
    {
        // First one process takes 20 saves at once, which tests the order within a process. The
        // next block has two processes write the same file at the same time.
        auto store = session(Bus::Unreachable);
        send_saves(*store, 0, 20);
        EXPECT_EQ(answers_of(*store, 20), std::vector<Json>(20, nullptr));
    }
    {
        auto first = session(Bus::Unreachable);
        auto second = session(Bus::Unreachable);
        // The two ranges, 20 to 34 and 35 to 49, do not overlap, so with the first twenty the file
        // must end up with 50 members. A process that wrote back a stale copy would drop some of
        // the other's.
        send_saves(*first, 20, 15);
        send_saves(*second, 35, 15);
        // Both processes number their own lines from 1, so the ids to expect do not depend on the
        // key range.
        EXPECT_EQ(answers_of(*first, 15), std::vector<Json>(15, nullptr));
        EXPECT_EQ(answers_of(*second, 15), std::vector<Json>(15, nullptr));
    }
    auto reader = session(Bus::Unreachable);
    for (int key = 0; key < 50; ++key)
        EXPECT_EQ(ok(*reader, "get_api_key_for_env", {{"envKey", "env" + std::to_string(key)}}), "k" + std::to_string(key));
    auto const saved = Json::parse(read_text(data_file()));
    EXPECT_EQ(saved.size(), 50u);
    struct stat file_status {};
    ASSERT_EQ(::stat(data_file().c_str(), &file_status), 0);
    EXPECT_EQ(file_status.st_mode & 07777, 0600u);
    // The lock file lies beside the credentials and is held to the same owner-only mode.
    ASSERT_EQ(::stat((data_file().parent_path() / "credentials.lock").c_str(), &file_status), 0);
    EXPECT_EQ(file_status.st_mode & 07777, 0600u);
}

TEST_F(ApiKeyStore, ReadsPassOverNonStringMembersAndSavesReplaceBrokenFiles)
{
    // A member that is not a string is passed over; the next file's string is the key.
    fs::create_directories(data_file().parent_path());
    std::ofstream(data_file()) << R"({"api_key": 5})";
    fs::create_directories(test_file().parent_path());
    std::ofstream(test_file()) << R"({"api_key": "from-test-folder"})";
    // One session sees all three states of the file, so each read must go back to disk and not
    // answer from an earlier one. The temporary streams close at the end of their statement,
    // before the next call is sent.
    auto store = session(Bus::Unreachable);
    EXPECT_EQ(ok(*store, "get_api_key"), "from-test-folder");
    // A file nested too deep to read is passed over as one that is not JSON.
    std::ofstream(data_file()) << std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(ok(*store, "get_api_key"), "from-test-folder");
    // A file that is not JSON is replaced by an object holding the written member only.
    std::ofstream(data_file()) << "not json";
    EXPECT_EQ(ok(*store, "save_api_key", {{"key", "new"}}), nullptr);
    EXPECT_EQ(read_text(data_file()), "{\n  \"api_key\": \"new\"\n}");
    // Both folders now hold a key, and the first candidate wins.
    EXPECT_EQ(ok(*store, "get_api_key"), "new");
}

TEST_F(ApiKeyStore, NoWritableCandidateListsEveryFailure)
{
    // Files where the folders should be: neither candidate folder can be made.
    fs::create_directories(m_home.path() / ".local" / "share");
    std::ofstream(m_home.path() / ".local" / "share" / "Kelvo") << "";
    std::ofstream(m_home.path() / ".kelvo-test") << "";
    auto store = session(Bus::Unreachable);
    auto answer = store->call("save_api_key", {{"key", "k"}});
    ASSERT_TRUE(answer);
    // The failures are joined in the order the candidates are tried, so the message names both
    // folders and not just the last one.
    EXPECT_EQ((*answer)["error"], "credential file write failed: create credential dir " +
                                      (m_home.path() / ".local" / "share" / "Kelvo").string() +
                                      " failed: not a directory; create credential dir " +
                                      (m_home.path() / ".kelvo-test").string() + " failed: not a directory");
    // With no file to read, the key is empty; that a save failed does not turn reads into errors.
    EXPECT_EQ(ok(*store, "get_api_key"), "");
}

// The answer line of the call on input line `id`, whether it came already or comes within the limit.
std::optional<Json> answer_to(gateway_test::KelvoInvokeProcess& store, std::uint64_t id)
{
    // Input lines count from 1, so the default of 0 for lines without an id matches no real call.
    auto const is_it = [id](Json const& line) { return line.value("id", std::uint64_t{0}) == id; };
    // Answers can overtake one another, so an earlier wait for a different id may already have
    // taken this one in; waiting for a new line alone would then miss it.
    for (auto const& line : store.lines()) {
        if (is_it(line))
            return line;
    }
    return store.read_until(is_it);
}

bool answered_yet(gateway_test::KelvoInvokeProcess const& store, std::uint64_t id)
{
    // Looks at the lines taken in so far and does not wait. False therefore says something only
    // after a later call's answer has been read.
    return std::ranges::any_of(store.lines(), [id](Json const& line) { return line.value("id", std::uint64_t{0}) == id; });
}

TEST_F(ApiKeyStore, TenSavesPipedAtOnceThenAGetReadTheTenthValueEveryRound)
{
    for (auto const bus : {Bus::Unreachable, Bus::Keyring}) {
        SCOPED_TRACE(bus == Bus::Keyring ? "keyring" : "no bus");
        auto store = session(bus);
        constexpr int ROUNDS = 20;
        for (int round = 0; round < ROUNDS; ++round) {
            // Ten saves to one account followed by a read: if calls ran side by side, the read
            // could see an earlier save. The round number in the value also exposes a leftover
            // from the round before.
            for (int save = 1; save <= 10; ++save) {
                store->send(Json{{"cmd", "save_api_key_for_env"},
                                 {"args", {{"envKey", "qa"}, {"key", "r" + std::to_string(round) + "-" + std::to_string(save)}}}});
            }
            store->send(Json{{"cmd", "get_api_key_for_env"}, {"args", {{"envKey", "qa"}}}});
        }
        // A round takes 11 lines, so 220 answers are due. The read of round 2 is at index 2 * 11 +
        // 10 = 32, which is id 33, and must give "r2-10".
        auto const answers = answers_of(*store, ROUNDS * 11);
        for (int round = 0; round < ROUNDS; ++round) {
            for (int save = 0; save < 10; ++save)
                EXPECT_EQ(answers[round * 11 + save], nullptr) << "round " << round << " save " << save;
            EXPECT_EQ(answers[round * 11 + 10], "r" + std::to_string(round) + "-10") << "round " << round;
        }
    }
}

TEST_F(ApiKeyStore, ASaveIntoALockedItemFailsAndWritesNoFileUntilTheKeyringIsUnlocked)
{
    auto store = session(Bus::Locked);
    // The keyring holds an item for this account, so the save must fail openly. Writing the key to
    // the file would leave two differing keys once the keyring is unlocked.
    auto refused = store->call("save_api_key", {{"key", "new-key"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("error", Json()), "The keyring is locked; unlock it to store the API key") << refused->dump();
    EXPECT_FALSE(fs::exists(data_file()));
    EXPECT_FALSE(fs::exists(test_file()));
    // An account the keyring holds no item for falls back to the file, where reads find it.
    EXPECT_EQ(ok(*store, "save_api_key_for_env", {{"envKey", "other"}, {"key", "o"}}), nullptr);
    EXPECT_EQ(read_text(data_file()), "{\n  \"api_key_other\": \"o\"\n}");
    EXPECT_EQ(ok(*store, "get_api_key_for_env", {{"envKey", "other"}}), "o");

    // Creating this file tells the fake to unlock. The wait for its record entry is needed because
    // the next read would otherwise race the unlock and could still meet a locked keyring.
    std::ofstream(secret_record().string() + ".unlock") << "";
    ASSERT_TRUE(test_support::wait_until([&] { return read_text(secret_record()).find("Keyring.Unlocked") != std::string::npos; }));
    EXPECT_EQ(ok(*store, "get_api_key"), "stored-before");
    EXPECT_EQ(ok(*store, "save_api_key", {{"key", "new-key"}}), nullptr);
    EXPECT_EQ(ok(*store, "get_api_key"), "new-key");
    EXPECT_EQ(ok(*store, "has_api_key"), true);
    // The new key went into the keyring, so the file still holds just the other account.
    EXPECT_EQ(read_text(data_file()), "{\n  \"api_key_other\": \"o\"\n}");
}

TEST_F(ApiKeyStore, WhileAKeyringPromptWaitsOtherFamiliesKeepAnsweringAndKeyCallsQueue)
{
    auto const readable = m_home.path() / "readable.txt";
    std::ofstream(readable) << "read while the prompt waits";
    auto store = session(Bus::Locked, {{"FAKE_SECRET_PROMPT", "wait"}});
    store->send(Json{{"cmd", "get_api_key"}});                                         // 1: asks to unlock
    // Makes sure that call 1 is stuck at the prompt before the rest is sent; otherwise the later
    // answers would prove nothing about waiting.
    ASSERT_TRUE(test_support::wait_until([&] { return read_text(secret_record()).find("Prompt.Prompt") != std::string::npos; }));
    store->send(Json{{"cmd", "save_api_key_for_env"}, {"args", {{"envKey", "qa"}, {"key", "queued"}}}}); // 2
    store->send(Json{{"cmd", "ping"}});                                                 // 3
    // Allows the path that call 5 reads, so it has to be sent first.
    store->send(Json{{"cmd", "renderer_fs_allow_paths"}, {"args", {{"items", {{{"path", readable.string()}}}}}}}); // 4
    store->send(Json{{"cmd", "renderer_fs_read_text_file"}, {"args", {{"path", readable.string()}}}});             // 5
    auto const ping = answer_to(*store, 3);
    auto const read = answer_to(*store, 5);
    ASSERT_TRUE(ping && read);
    EXPECT_EQ(ping->value("ok", Json()), "pong");
    EXPECT_EQ(read->value("ok", Json()), "read while the prompt waits");
    // Calls 3 and 5 were sent later and are already answered, so an open call 1 shows that the
    // prompt holds back the key calls alone.
    EXPECT_FALSE(answered_yet(*store, 1)) << "the prompt still waits";
    EXPECT_FALSE(answered_yet(*store, 2)) << "a key call waits behind the one before it";

    std::ofstream(secret_record().string() + ".unlock") << "";
    auto const get = answer_to(*store, 1);
    auto const save = answer_to(*store, 2);
    ASSERT_TRUE(get && save);
    EXPECT_EQ(get->value("ok", Json()), "stored-before");
    // A successful save answers null, so the default is a string: an answer without "ok" cannot
    // pass for success.
    EXPECT_EQ(save->value("ok", Json("missing")), nullptr) << save->dump();
}

TEST_F(ApiKeyStore, SavesKilledMidWriteLeaveNoTemporaryBehindAndLoseNoAnsweredKey)
{
    // Collects the saves that were confirmed before a kill. Those must survive, while an
    // unanswered save may be lost or kept.
    std::vector<std::pair<std::string, std::string>> answered; // env key, key
    std::size_t temporaries_left_by_kills = 0;
    for (int run = 0; run < 20; ++run) {
        auto store = session(Bus::Unreachable);
        constexpr int SAVES = 24;
        for (int save = 0; save < SAVES; ++save) {
            store->send(Json{{"cmd", "save_api_key_for_env"},
                             {"args", {{"envKey", "kill" + std::to_string(run) + "-" + std::to_string(save)},
                                       {"key", "value" + std::to_string(run) + "-" + std::to_string(save)}}}});
        }
        // Killed while later saves are in flight, after one to five answers.
        for (int seen = 0; seen <= run % 5; ++seen)
            ASSERT_TRUE(store->read_until([](Json const& line) { return line.contains("id"); }));
        // SIGKILL leaves the process no chance to clean up, so a write under way can leave its
        // temporary file behind.
        ASSERT_EQ(::kill(store->pid(), SIGKILL), 0);
        (void)store->finish(15s);
        // Goes through all lines received, since more answers may have come in than the loop above
        // waited for. Ids start at 1 and saves at 0, hence the subtraction.
        for (auto const& line : store->lines()) {
            if (!line.contains("id") || !line.contains("ok"))
                continue;
            auto const save = line["id"].get<int>() - 1;
            answered.emplace_back("kill" + std::to_string(run) + "-" + std::to_string(save),
                                  "value" + std::to_string(run) + "-" + std::to_string(save));
        }
        // At least one save was answered in this run, so the folder exists. Each match adds one to
        // the count.
        for (auto const& entry : fs::directory_iterator(data_file().parent_path()))
            temporaries_left_by_kills += entry.path().filename().string().starts_with(".credentials.json.tmp-");
    }
    auto store = session(Bus::Unreachable);
    // One ordinary save in a new process must be enough to clear away the leftovers of all the
    // kills, which the folder scan below checks.
    EXPECT_EQ(ok(*store, "save_api_key", {{"key", "one more"}}), nullptr);
    for (auto const& [env, key] : answered)
        EXPECT_EQ(ok(*store, "get_api_key_for_env", {{"envKey", env}}), key) << env;
    for (auto const& folder : {data_file().parent_path(), test_file().parent_path()}) {
        // The second folder appears only if a write had to fall back to it.
        if (!fs::exists(folder))
            continue;
        for (auto const& entry : fs::directory_iterator(folder))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".credentials.json.tmp-")) << entry.path();
    }
    // Printed and not asserted, because how many temporaries a kill leaves depends on timing.
    std::cout << "[ kills ] " << answered.size() << " saves answered, " << temporaries_left_by_kills
              << " temporaries seen after kills\n";
}

} // namespace
