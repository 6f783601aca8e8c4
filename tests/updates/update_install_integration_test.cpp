// The installation journey through kelvo-invoke copied into a folder of its own (as an installed program): the
// metadata on the fake release service names tests/fakes/fake_installer.sh as the installer; the program hands
// over to the helper and exits, the helper runs the installer and starts the new program. Also the refusals
// before any hand-off, the failure notice of a failed installation, pkexec for a folder the program cannot write,
// the start-up lock check and the restart.
#include "platform/spawn.h"
#include "support/fake_http_service.h"
#include "support/json.h"
#include "support/file_text.h"
#include "support/program_runner.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "updates/installer_file.h"
#include "updates/metadata_locking.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// The leading slash makes it a path on the metadata's host, so the fake service gets both the
// metadata request and the download.
constexpr char const* FAKE_INSTALLER_PATH = "/fake-installer/kelvo-setup-3.15.0.exe";

Json install_call(std::string const& command, Json args = Json::object())
{
    return Json{{"cmd", command}, {"args", std::move(args)}};
}

// The answer line with this id among the program's output lines (events are skipped).
Json answer_line(std::string const& output, int id)
{
    for (auto const& line : test_support::lines_of(output)) {
        // Parsing without exceptions: a line that is no JSON comes back as a discarded value,
        // which is no object and is skipped.
        auto answer = Json::parse(line, nullptr, false);
        // An event has no id and counts as 0, so ids to look for start at 1.
        if (answer.is_object() && answer.value("id", 0) == id)
            return answer;
    }
    return Json();
}

// Each test installs into a folder of its own: a copy of kelvo-invoke stands as the installed
// program, with home and temp folders beside it. A test publishes metadata, drives the program by
// request lines and then reads what the program and the helper left; the helper works on after the
// program has ended.
class UpdateInstall : public testing::Test {
protected:
    void SetUp() override
    {
        m_service = test_support::FakeHttpService::start_fake("fake_release_service.mjs");
        ASSERT_TRUE(m_service);
        for (auto const& folder : {m_app_dir, m_home, m_tmp})
            fs::create_directories(folder);
        // A copy and not the built file, because the fake installer overwrites the program at this
        // path.
        fs::copy_file(test_support::build_path("tools/kelvo-invoke"), m_app);
        // Size and digests come from the script itself, so a change to the fake installer needs no
        // new constants here.
        auto const installer = test_support::file_text(fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_installer.sh");
        m_installer_md5 = updates::md5_hex(installer);
        m_installer_sha256 = sha256::sha256_hex(installer);
        m_installer_size = installer.size();
        // These lead the program's files into m_dir: the tests find the helper's log under HOME,
        // the installer cache and the scripts under TMPDIR and the per-user lock under
        // LOCALAPPDATA.
        m_env = {
            {"HOME", m_home.string()},
            {"TMPDIR", m_tmp.string()},
            {"LOCALAPPDATA", (m_dir / "local").string()},
            {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
            {"KELVO_UPDATE_METADATA_URL", m_service->http_base() + "/meta/update-meta-win.json"},
            {"FAKE_INSTALLER_RECORD", (m_dir / "installer.record").string()},
            {"FAKE_INSTALLER_APP", m_app.string()},
            {"FAKE_INSTALLER_VERSION", "3.15.0"},
            {"FAKE_APP_RECORD", m_app_record.string()},
        };
    }

    Json artifact() const
    {
        return {{"relativePath", FAKE_INSTALLER_PATH}, {"md5", m_installer_md5}, {"size", m_installer_size},
                {"sha256", m_installer_sha256}};
    }
    void publish(Json const& artifact)
    {
        // The answer repeats, since a test may start the program more than once and each start may
        // fetch the metadata.
        m_service->script("GET", "/meta/update-meta-win.json",
                          Json::array({{{"bodyJson", {{"releaseVersion", "3.15.0"}, {"artifacts", Json::array({artifact})}}},
                                        {"repeat", true}}}));
    }

    // The copied program with these request lines, to its end; the answers without their ids, in input order.
    std::vector<Json> invoke(std::vector<Json> const& calls)
    {
        std::string input;
        for (auto const& call : calls)
            input += call.dump() + "\n";
        // The input ends after the last line, which lets the program end by itself; the 60 s are
        // for one that does not.
        auto const run = test_support::run_program({m_app.string()}, {.input = input, .env = m_env, .deadline = 60s});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // One slot for each call, filled by id, so answers may come back in another order. A call
        // without an answer leaves null.
        std::vector<Json> answers(calls.size());
        for (auto const& line : test_support::lines_of(run.out)) {
            auto answer = Json::parse(line);
            if (!answer.contains("id"))
                continue;
            // Ids count the input lines from 1, as the requests carry none: the second call's
            // answer has id 2 and goes to slot 1.
            auto const id = answer["id"].get<std::size_t>();
            answer.erase("id");
            if (id >= 1 && id <= answers.size())
                answers[id - 1] = answer;
        }
        return answers;
    }

    // Runs the copied program with its input left open, as a running application's is: the exit comes from the
    // application itself. `before_input` runs once the program's pid is known. Its output and exit code.
    std::pair<std::string, int> run_until_it_exits(std::string const& line, std::function<void(std::int32_t)> const& before_input = {})
    {
        platform_process::SpawnRequest request{.program = m_app.string()};
        for (auto const& [name, value] : m_env)
            request.env.emplace_back(name, value);
        request.stderr_stream = platform_process::ChildStream::Null;
        auto child = platform_process::spawn_process(request);
        EXPECT_TRUE(child);
        if (!child)
            return {"", -1};
        // Must come before the line is written: that line starts the installation, and a file
        // named after the program's pid has to be there by then.
        if (before_input)
            before_input(child->pid());
        // Held until the function returns. Closing it would give the program an end of input, and
        // its exit would no longer show that the installation caused it.
        auto in = child->take_stdin();
        auto out = child->take_stdout();
        auto const text = line + "\n";
        EXPECT_EQ(::write(in->fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        std::string output;
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            pollfd item{.fd = out->fd(), .events = POLLIN, .revents = 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&item, 1, 100) < 0)
                break;
            char buffer[4096];
            auto const got = ::read(out->fd(), buffer, sizeof buffer);
            if (got == 0)
                break;
            if (got > 0)
                output.append(buffer, static_cast<std::size_t>(got));
        }
        auto ended = child->wait_for(10s);
        // -1 covers a program that is still running, and one ended by a signal, which has no exit
        // code.
        int const code = ended && *ended && (*ended)->code ? *(*ended)->code : -1;
        return {output, code};
    }

    // "LEVEL message" of each record of the helper's log (in the logs folder under HOME).
    std::vector<std::string> helper_log() const
    {
        std::vector<std::string> lines;
        // Looks through the whole home folder, so the tests do not depend on where under HOME the
        // logs folder lies.
        for (auto const& entry : fs::recursive_directory_iterator(m_home)) {
            if (entry.path().filename() != "kelvo-update-helper.log")
                continue;
            for (auto const& line : test_support::lines_of(test_support::file_text(entry.path()))) {
                auto const record = Json::parse(line);
                lines.push_back(record["level"].get<std::string>() + " " + record["message"].get<std::string>());
            }
        }
        return lines;
    }
    bool helper_logged(std::string const& prefix) const
    {
        // The helper goes on after the program's exit, so its log is read again and again until
        // the record appears or 60 s are over.
        return test_support::wait_until([&] {
            auto const lines = helper_log();
            return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) { return line.starts_with(prefix); });
        }, 60s);
    }
    // The helper's log as one text, for a failure's message.
    std::string helper_log_text() const
    {
        std::string text;
        for (auto const& line : helper_log())
            text += line + "\n";
        return text;
    }
    std::string record(std::string const& name) const
    {
        return fs::exists(m_dir / name) ? test_support::file_text(m_dir / name) : "";
    }
    bool leftover_scripts() const
    {
        auto const folder = m_tmp / ("kelvo-" + std::to_string(::getuid()));
        for (auto const& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("kelvo-update-helper-"))
                return true;
        return false;
    }

    // Declared first so that the paths below can be built from it; being destroyed last, it also
    // outlives the fake service.
    test_support::TempDir m_dir{"kelvo-install"};
    fs::path const m_app_dir = m_dir / "app";
    fs::path const m_app = m_app_dir / "kelvo";
    fs::path const m_home = m_dir / "home";
    fs::path const m_tmp = m_dir / "tmp";
    fs::path const m_app_record = m_dir / "app.record";
    std::unique_ptr<test_support::FakeHttpService> m_service;
    std::string m_installer_md5;
    std::string m_installer_sha256;
    std::size_t m_installer_size = 0;
    std::map<std::string, std::string> m_env;
};

TEST_F(UpdateInstall, TheProgramHandsOverExitsAndTheNewVersionStartsWithoutArguments)
{
    publish(artifact());
    auto const [output, code] = run_until_it_exits(R"({"cmd":"install_update_and_restart_async","args":{}})");
    // The answer must be out before the program exits, so that the caller learns that the hand-off
    // worked.
    EXPECT_EQ(answer_line(output, 1), Json({{"id", 1}, {"ok", true}})) << output;
    EXPECT_EQ(code, 0);

    EXPECT_TRUE(test_support::wait_until([&] { return record("app.record") == "started argc=0\n"; }, 60s)) << record("app.record");
    EXPECT_EQ(record("installer.record"), "args=/S\n");
    // The relaunch is waited for before the log is read once for the checks below; an earlier copy
    // could lack records.
    ASSERT_TRUE(helper_logged("info relaunch success app=" + m_app.string())) << helper_log_text();
    auto const log = helper_log();
    auto const has = [&](std::string const& prefix) {
        return std::any_of(log.begin(), log.end(), [&](std::string const& line) { return line.starts_with(prefix); });
    };
    EXPECT_TRUE(has("info helper start elevate=False installer=" + (m_tmp / ("kelvo-" + std::to_string(::getuid())) /
                                                                    "kelvo-update-cache").string()));
    EXPECT_TRUE(has("info silent installer exitCode=0"));
    EXPECT_TRUE(has("info post-silent version check ok=True reason=target_matched current=3.15.0 expected=3.15.0 before=3.14.0"));
    // Polled, because the helper may still be clearing up after it has logged the relaunch.
    EXPECT_TRUE(test_support::wait_until([&] { return !fs::exists(m_app_dir / "update.lock") && !leftover_scripts(); }, 20s));
    EXPECT_FALSE(fs::exists(m_app_dir / "update-failure.json"));
}

TEST_F(UpdateInstall, AFailedInstallationRestartsTheOldProgramWhichReadsTheNoticeOnce)
{
    publish(artifact());
    // The installer then writes no new program, so the copy of kelvo-invoke stays and is what the
    // helper starts again.
    m_env.erase("FAKE_INSTALLER_APP");
    m_env["FAKE_INSTALLER_EXIT"] = "3";
    m_env["KELVO_UPDATE_HELPER_VERSION_MS"] = "100";
    auto const [output, code] = run_until_it_exits(R"({"cmd":"install_update_and_restart_async","args":{}})");
    EXPECT_EQ(answer_line(output, 1), Json({{"id", 1}, {"ok", true}})) << output;
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(helper_logged("warn fallback relaunch success app=" + m_app.string())) << helper_log_text();
    EXPECT_EQ(record("installer.record"), "args=/S\nargs=\n");

    // The start by the helper has not used the notice up: it waits for this first call, which
    // hands it out and takes it away. The second call gets null, so a failure is told once.
    auto const answers = invoke({install_call("consume_update_failure_notice")});
    auto const notice = answers[0]["ok"];
    ASSERT_TRUE(notice.is_object()) << answers[0].dump();
    EXPECT_EQ(notice.size(), 7u);
    EXPECT_EQ(notice["appPath"], m_app.string());
    EXPECT_EQ(notice["currentVersion"], "3.14.0");
    EXPECT_TRUE(notice["message"].get<std::string>().starts_with("installer failed after non-silent retry (exitCode=3"));
    EXPECT_EQ(invoke({install_call("consume_update_failure_notice")})[0], Json({{"ok", nullptr}}));
}

TEST_F(UpdateInstall, AFolderTheProgramCannotWriteGetsPkexecAndTheLockInThePerUserFolder)
{
    publish(artifact());
    auto const bin = m_dir / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_pkexec.sh", bin / "pkexec");
    // The install directory counts as read-only here, so the lock moves to the folder under
    // LOCALAPPDATA that SetUp set.
    auto const per_user_lock = m_dir / "local" / "Kelvo-Brightwork" / "update.lock";
    m_env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    m_env["FAKE_PKEXEC_RECORD"] = (m_dir / "pkexec.record").string();
    // The fake installer notes whether this file exists while it runs, which shows that the lock
    // was held during the installation and not only before it.
    m_env["FAKE_INSTALLER_CHECK_FILE"] = per_user_lock.string();
    // A file named like the program's own write probe makes its folder count as read-only (the tests run as root).
    auto const [output, code] = run_until_it_exits(R"({"cmd":"install_update_and_restart_async","args":{}})",
                                                   [&](std::int32_t pid) {
                                                       test_support::write_file(
                                                           m_app_dir / ("~kelvo_perm_test_" + std::to_string(pid) + ".tmp"), "");
                                                   });
    EXPECT_EQ(answer_line(output, 1), Json({{"id", 1}, {"ok", true}})) << output;
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(helper_logged("info relaunch success app=")) << helper_log_text();
    auto const installer = m_tmp / ("kelvo-" + std::to_string(::getuid())) / "kelvo-update-cache" / ("md5-" + m_installer_md5 + ".exe");
    EXPECT_EQ(record("pkexec.record"), "pkexec " + installer.string() + " /S\n");
    EXPECT_EQ(record("installer.record"), "args=/S\nexists=" + per_user_lock.string() + "\n");
    EXPECT_FALSE(fs::exists(m_app_dir / "update.lock"));
    EXPECT_TRUE(helper_logged("info helper start elevate=True")) << helper_log_text();
}

TEST_F(UpdateInstall, InstallersThatCannotBeCheckedOrRunAreRefusedBeforeAnyHandOff)
{
    struct Row {
        char const* name;
        Json artifact;
        std::string error;
        bool downloaded;
    };
    // Each variant changes a single field of a valid artifact, so the refusal can be put down to
    // that field; with the wrong SHA-256 the MD5 still matches and leaves the mismatch to the
    // second digest.
    auto without_md5 = artifact();
    without_md5.erase("md5");
    auto wrong_sha = artifact();
    wrong_sha["sha256"] = std::string(64, 'a');
    auto file_url = artifact();
    file_url["relativePath"] = "file:///bin/true";
    auto zip = artifact();
    zip["relativePath"] = "/fake-installer/kelvo-setup-3.15.0.zip";
    // The last value says whether the file is fetched first. Only the wrong digest needs its
    // bytes; the other three are refused from the metadata alone.
    Row const rows[] = {
        {"no md5", without_md5,
         std::string("update metadata has no md5 for the installer; refusing to install an unchecked file: ") + FAKE_INSTALLER_PATH, false},
        {"a wrong sha256", wrong_sha, "installer sha256 mismatch: expected=" + std::string(64, 'a') + " actual=" + m_installer_sha256, true},
        {"a file url", file_url, "update metadata names a local file url; refusing to install it: file:///bin/true", false},
        {"an unknown format", zip, "unsupported artifact format: /fake-installer/kelvo-setup-3.15.0.zip (supported: .dmg/.exe)", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The metadata answer of the previous row repeats, so it is cleared before the next one is
        // published.
        m_service->clear();
        publish(row.artifact);
        auto const answers = invoke({install_call("install_update_and_restart", {{"artifactPath", nullptr}})});
        EXPECT_EQ(answers[0], Json({{"error", row.error}}));
        EXPECT_EQ(m_service->requests_to(row.artifact["relativePath"].get<std::string>()).empty(), !row.downloaded);
        // No installer run and no lock: the refusal comes before anything is handed to the helper.
        EXPECT_EQ(record("installer.record"), "");
        EXPECT_FALSE(fs::exists(m_app_dir / "update.lock"));
    }
}

TEST_F(UpdateInstall, StartUpDeletesAStaleLockAndAnActiveOneRefusesTheInstallation)
{
    publish(artifact());
    auto const lock = m_app_dir / "update.lock";
    auto const notice = m_app_dir / "update-failure.json";
    // A lock stamped with the present moment counts as active: start-up leaves it, and the
    // installation refuses to go on.
    test_support::write_file(lock, R"({"updatedAtMs":)" + std::to_string(updates::unix_time_ms()) + "}");
    test_support::write_file(notice, R"({"message":"old"})");
    auto const refused = invoke({install_call("install_update_and_restart")});
    EXPECT_EQ(refused[0], Json({{"error", "update already in progress; lock active at " + lock.string()}}));
    // The refused program must not remove a lock that belongs to another installation.
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(notice)) << "the notice goes before the lock is looked at";

    // The stamp is 300'000 ms, five minutes, in the past, which counts as abandoned.
    test_support::write_file(lock, R"({"updatedAtMs":)" + std::to_string(updates::unix_time_ms() - 300'000) + "}");
    // restart_app is no installation, so the deletion comes from start-up and not from an
    // installation's own look at the lock.
    auto const restarted = invoke({install_call("restart_app")});
    EXPECT_EQ(restarted[0], Json({{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(lock)) << "start-up deleted the abandoned lock";
}

} // namespace
