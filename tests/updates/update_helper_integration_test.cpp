// The update helper script on its own, as the program carries it: run with /bin/sh against a `sleep` standing in
// for the running application and tests/fakes/fake_installer.sh as the installer, with the helper's test settings
// shortening each wait it must run out. What it did is read from its log, the installer's record, the lock and
// the failure notice; what it told the user, from a notification server of the test's own.
#include "platform/notifications/notification_server.h"
#include "platform/spawn.h"
#include "support/file_text.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "updates/install_exe_and_restart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An application file that carries a version marker and records its starts.
void write_marked_app(fs::path const& path, std::string const& version, fs::path const& record)
{
    // The marker is a comment to the shell and so has no effect when the file runs. Each start
    // appends a line, so a second start shows in the record, and the argument count shows what the
    // helper passed on.
    test_support::write_file(path, "#!/bin/sh\n# KELVO_PRODUCT_VERSION=" + version + "\nprintf 'started argc=%s\\n' \"$#\" >>'" +
                                       record.string() + "'\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Each test has a folder of its own with an install directory, the installer and the helper's
// script. Tests steer a run through m_env, which keeps its values from one run_helper call to the
// next, and then read the files the run left behind.
class UpdateHelperScript : public testing::Test {
protected:
    void SetUp() override
    {
        // Only the folder is made here: the application's file is missing until a test writes it
        // or the fake installer does.
        fs::create_directories(m_app_dir);
        fs::copy_file(fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_installer.sh", m_installer);
        fs::permissions(m_installer, fs::perms::owner_all);
        m_env = {
            {"FAKE_INSTALLER_RECORD", (m_dir / "installer.record").string()},
            {"FAKE_INSTALLER_APP", m_app.string()},
            {"FAKE_INSTALLER_VERSION", "3.15.0"},
            {"FAKE_APP_RECORD", m_app_record.string()},
            // No notification reaches the desktop the tests run on; a test that wants them brings a bus.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_dir / "no-bus").string()},
        };
    }

    // Runs the helper to its end; `extra` follows the launcher's parameters (e.g. "-Elevate"). `launcher` is
    // the program that runs the script (/bin/sh, or the application itself).
    test_support::ProgramRun run_helper(std::int32_t app_pid, std::string const& current, std::string const& expected,
                                        std::vector<std::string> const& extra = {},
                                        std::vector<std::string> const& launcher = {"/bin/sh"}, bool expect_exit_0 = true)
    {
        // Written anew for every run: the helper deletes its own script.
        test_support::write_file(m_script, std::string(updates::install_exe_and_restart::update_helper_script()));
        std::vector<std::string> argv = launcher;
        // The script's path comes straight after the launcher: plain /bin/sh takes it as the file
        // to run, a launcher with -c takes it as $0.
        argv.insert(argv.end(), {m_script.string(), "-InstallerPath", m_installer.string(), "-AppPath", m_app.string(), "-AppPid", std::to_string(app_pid),
                                         "-LockPath", m_lock.string(), "-CurrentVersion", current,
                                         "-ExpectedVersion", expected, "-FailureStatusPath", m_notice.string(),
                                         "-LogPath", m_log.string(), "-FallbackLogPath", (m_dir / "fallback.log").string()});
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto run = test_support::run_program(argv, {.env = m_env, .deadline = 90s});
        EXPECT_FALSE(run.timed_out);
        if (expect_exit_0) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
        }
        return run;
    }

    // "LEVEL message" for each record of the helper's log.
    std::vector<std::string> logged() const
    {
        std::vector<std::string> lines;
        // No log gives an empty list, so a helper that died early shows as a missing record rather
        // than as an exception.
        if (!fs::exists(m_log))
            return lines;
        for (auto const& line : test_support::lines_of(test_support::file_text(m_log))) {
            // A line that is not whole JSON throws here and fails the test, so this also checks
            // the form of the log.
            auto const record = nlohmann::json::parse(line);
            EXPECT_EQ(record["component"], "updater");
            EXPECT_EQ(record["event"], "update.helper");
            EXPECT_EQ(record["source"], "linux-update-helper");
            lines.push_back(record["level"].get<std::string>() + " " + record["message"].get<std::string>());
        }
        return lines;
    }
    // Whether the log holds, in this order, records that begin with each of `prefixes`.
    ::testing::AssertionResult logged_in_order(std::vector<std::string> const& prefixes) const
    {
        auto const lines = logged();
        std::size_t at = 0;
        for (auto const& prefix : prefixes) {
            // The search only moves forward: other records may lie between two prefixes, but a
            // record before the last match is not found again, and a prefix given twice needs two
            // records.
            while (at < lines.size() && !lines[at].starts_with(prefix))
                ++at;
            if (at == lines.size()) {
                std::string all;
                for (auto const& line : lines)
                    all += "\n  " + line;
                return ::testing::AssertionFailure() << "no record \"" << prefix << "\" in order in:" << all;
            }
            ++at;
        }
        return ::testing::AssertionSuccess();
    }
    std::string installer_record() const
    {
        // An empty text stands for an installer that never ran, so tests can compare with it
        // directly.
        return fs::exists(m_dir / "installer.record") ? test_support::file_text(m_dir / "installer.record") : "";
    }
    bool app_started() const
    {
        // The new program runs apart from the helper, so its record may come after the helper has
        // ended. The comparison is with the whole text, which holds for exactly one start without
        // arguments.
        return test_support::wait_until([&] {
            return fs::exists(m_app_record) && test_support::file_text(m_app_record) == "started argc=0\n";
        }, 20s);
    }
    nlohmann::json notice() const { return nlohmann::json::parse(test_support::file_text(m_notice)); }

    // Declared first, because members are initialised in this order and the paths below are built
    // from it.
    test_support::TempDir m_dir{"kelvo-helper"};
    fs::path const m_app_dir = m_dir / "app";
    fs::path const m_app = m_app_dir / "kelvo";
    fs::path const m_script = m_dir / "kelvo-update-helper-1.sh";
    fs::path const m_installer = m_dir / "md5-0.exe";
    fs::path const m_lock = m_app_dir / "update.lock";
    fs::path const m_notice = m_app_dir / "update-failure.json";
    fs::path const m_log = m_dir / "logs" / "kelvo-update-helper.log";
    fs::path const m_app_record = m_dir / "app.record";
    std::map<std::string, std::string> m_env;
};

TEST_F(UpdateHelperScript, StopsTheLingeringAppInstallsSilentlyAndStartsTheNewVersion)
{
    // A renamed copy of `sleep` makes a real process whose program file lies in the install
    // directory, and the helper's log must name it by that path.
    fs::copy_file("/bin/sleep", m_app);
    auto app = platform_process::spawn_process({.program = m_app.string(), .args = {"60"},
                                                .stdin_stream = platform_process::ChildStream::Null,
                                                .stdout_stream = platform_process::ChildStream::Null,
                                                .stderr_stream = platform_process::ChildStream::Null});
    ASSERT_TRUE(app);
    // The application sleeps for 60 s, so a wait of 200 ms is sure to run out and the forced
    // clean-up follows.
    m_env["KELVO_UPDATE_HELPER_APP_EXIT_MS"] = "200";
    run_helper(app->pid(), "3.14.0", "v3.15.0");

    auto const pid = std::to_string(app->pid());
    // The order matters as much as the records: the old process is gone before the installer runs,
    // and the version is confirmed before the new program starts. The v of the expected v3.15.0 is
    // dropped before the comparison.
    EXPECT_TRUE(logged_in_order({
        "info helper start elevate=False installer=" + m_installer.string() + " app=" + m_app.string() + " appPid=" + pid,
        "warn app process still alive after timeout; applying install-dir cleanup",
        "warn stopping install-dir process tree pid=" + pid + " path=" + m_app.string(),
        "info install-dir process cleanup complete appDir=" + m_app_dir.string(),
        "info silent installer exitCode=0",
        "info post-silent version check ok=True reason=target_matched current=3.15.0 expected=3.15.0 before=3.14.0",
        "info installed resources ready app=" + m_app.string(),
        "info created hard link compat binary: " + (m_app_dir / "Kelvo-Enterprise").string() + " -> " + m_app.string(),
        "info relaunch success app=" + m_app.string(),
    }));
    auto const ended = app->wait_for(10s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->signal, 9);
    EXPECT_EQ(installer_record(), "args=/S\n");
    EXPECT_TRUE(app_started());
    EXPECT_EQ(fs::hard_link_count(m_app), 2u);
    EXPECT_FALSE(fs::exists(m_lock));
    EXPECT_FALSE(fs::exists(m_notice));
    EXPECT_FALSE(fs::exists(m_script)) << "the helper deletes its own script";
}

TEST_F(UpdateHelperScript, TheLingeringAppThatStartedTheHelperIsStoppedAloneAndTheHelperGoesOn)
{
    // The application is a shell that runs the helper as its child and waits for it, passing its own pid last.
    fs::copy_file("/bin/sh", m_app);
    m_env["KELVO_UPDATE_HELPER_APP_EXIT_MS"] = "200";
    // The shell's -c text gets the script's path as $0 and the helper's parameters as $@. These
    // already hold -AppPid 0 from run_helper, so the helper must take the later -AppPid, the
    // shell's own pid $$.
    auto const run = run_helper(0, "3.14.0", "3.15.0", {}, {m_app.string(), "-c", "/bin/sh \"$0\" \"$@\" -AppPid $$"}, false);
    EXPECT_EQ(run.exit_code, -1) << "the application was killed";
    // Stopping the whole tree would take in the helper, which is a child of the application here,
    // so the record must say that the ancestor alone was stopped.
    EXPECT_TRUE(logged_in_order({"warn app process still alive after timeout; applying install-dir cleanup",
                                 "warn stopping updater ancestor without its child tree pid=",
                                 "info install-dir process cleanup complete", "info silent installer exitCode=0",
                                 "info relaunch success app=" + m_app.string()}));
    EXPECT_TRUE(app_started());
}

TEST_F(UpdateHelperScript, VersionCheckReasons)
{
    struct Row {
        char const* current;
        char const* expected;
        char const* record;
    };
    // With a target, that version has to be reached; without one a change from the earlier version
    // is enough, and with neither a version that can be read will do. Blanks and a v in either
    // case are dropped.
    Row const rows[] = {
        {"3.14.0", "", "reason=version_changed current=3.15.0 expected= before=3.14.0"},
        {"", "", "reason=version_detected current=3.15.0 expected= before="},
        {" v3.14.0 ", "V3.15.0", "reason=target_matched current=3.15.0 expected=3.15.0 before=3.14.0"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.record);
        // Each row must find only its own records. The program file does carry over, yet the third
        // row still reports before=3.14.0: that value comes from -CurrentVersion and not from the
        // file.
        fs::remove(m_log);
        run_helper(0, row.current, row.expected);
        EXPECT_TRUE(logged_in_order({"info app process exited; checking install-dir process trees",
                                     std::string("info post-silent version check ok=True ") + row.record,
                                     "info relaunch success"}));
    }
}

TEST_F(UpdateHelperScript, AnUnchangedVersionAfterTheSilentRunGetsTheInteractiveRun)
{
    write_marked_app(m_app, "3.14.0", m_app_record);
    // The silent run ends with 0 but leaves the file alone, so exit code 0 must not count as
    // success until the version has been read.
    m_env["FAKE_INSTALLER_WRITE_ON"] = "interactive";
    m_env["KELVO_UPDATE_HELPER_VERSION_MS"] = "200";
    fs::remove(m_app_record);
    run_helper(0, "3.14.0", "3.15.0");
    EXPECT_TRUE(logged_in_order({
        "info silent installer exitCode=0",
        "info post-silent version check ok=False reason=timeout current=3.14.0 expected=3.15.0 before=3.14.0",
        "warn silent installer reported success but version not updated, retry non-silent",
        "info non-silent installer exitCode=0",
        "info post-nonsilent version check ok=True reason=target_matched current=3.15.0",
        "info relaunch success",
    }));
    EXPECT_EQ(installer_record(), "args=/S\nargs=\n");
    EXPECT_TRUE(app_started());
}

TEST_F(UpdateHelperScript, AnInstallerFailingTwiceLeavesTheNoticeAndRestartsTheOldApp)
{
    write_marked_app(m_app, "3.14.0", m_app_record);
    // Without a target path the fake installer leaves the program at 3.14.0, so neither the exit
    // code nor the version can pass.
    m_env.erase("FAKE_INSTALLER_APP");
    m_env["FAKE_INSTALLER_EXIT"] = "3";
    m_env["KELVO_UPDATE_HELPER_VERSION_MS"] = "200";
    // A notice from an earlier failure must be replaced and not added to; the count of 7 keys
    // below would be 8 with `old` still in it.
    test_support::write_file(m_notice, "{\"old\":true}");
    run_helper(0, "3.14.0", "3.15.0");

    EXPECT_EQ(installer_record(), "args=/S\nargs=\n");
    EXPECT_TRUE(logged_in_order({
        "info silent installer exitCode=3",
        "info silent installer failed, retry non-silent",
        "info non-silent installer exitCode=3",
        "error helper error: installer failed after non-silent retry (exitCode=3, versionOk=False, current=3.14.0, expected=3.15.0)",
        "warn fallback relaunch success app=" + m_app.string(),
    }));
    auto const written = notice();
    EXPECT_EQ(written.size(), 7u) << written.dump();
    for (auto const* key : {"createdAtMs", "message", "installerPath", "appPath", "expectedVersion", "currentVersion", "logPath"})
        EXPECT_TRUE(written.contains(key)) << key;
    EXPECT_TRUE(written["message"].get<std::string>().starts_with("installer failed after non-silent retry (exitCode=3"));
    // The error names the script line of the failing call, whichever shell runs it.
    auto const source = test_support::file_text(fs::path(KELVO_SOURCE_DIR) / "src/updates/update_helper.sh");
    auto const call = source.find("fail \"installer failed after non-silent retry");
    ASSERT_NE(call, std::string::npos);
    auto const line = std::to_string(std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(call), '\n') + 1);
    EXPECT_NE(test_support::file_text(m_log).find("expected=3.15.0) line=" + line + " position=run_install"), std::string::npos)
        << test_support::file_text(m_log);
    EXPECT_EQ(written["installerPath"], m_installer.string());
    EXPECT_EQ(written["expectedVersion"], "3.15.0");
    EXPECT_EQ(written["logPath"], m_log.string());
    EXPECT_FALSE(fs::exists(m_lock));
    EXPECT_TRUE(app_started());
}

// While the helper works no window of the program is left: a notification at its start stays until the outcome
// replaces it.
TEST_F(UpdateHelperScript, ANotificationSaysAnUpdateIsBeingInstalledUntilTheOutcomeReplacesIt)
{
    // The three are declared in the order they depend on each other, so they end in reverse: the
    // server goes before its client and the bus.
    notification_test::PrivateBus bus(m_dir.path());
    ASSERT_FALSE(bus.address().empty());
    notification_test::BusClient client(bus.address());
    notification_test::MockNotificationServer server(m_dir.path(), bus.address(), client);
    ASSERT_TRUE(server.up()) << server.log();
    m_env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    m_env["KELVO_UPDATE_HELPER_VERSION_MS"] = "200";

    struct Row {
        char const* name;
        char const* installer_exit;
        char const* outcome;
    };
    Row const rows[] = {
        {"installed", "0", "<'Kelvo is updated'>, <'Kelvo starts again with the update to 3.15.0.'>"},
        {"failed twice", "3", "<'The Kelvo update could not be installed'>, <'Kelvo starts again as it was and says why.'>"},
    };
    // The server keeps its calls over both rows, so each row looks only at the two that follow the
    // ones already seen.
    std::size_t seen = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The first row leaves 3.15.0 installed; the old version is put back so that the failing
        // row starts from 3.14.0.
        write_marked_app(m_app, "3.14.0", m_app_record);
        m_env["FAKE_INSTALLER_EXIT"] = row.installer_exit;
        run_helper(0, "3.14.0", "v3.15.0");
        auto const calls = server.calls("Notify");
        ASSERT_EQ(calls.size(), seen + 2) << server.log();
        // The first 0 asks for a new notification and the last 0 for one that does not expire, so
        // it outlasts an installation of any length.
        EXPECT_EQ(calls[seen], "[<'Kelvo'>, <uint32 0>, <''>, <'Installing the Kelvo update'>, <'Kelvo has closed to "
                               "install the update to 3.15.0. It starts again when the installation is done.'>, "
                               "<@as []>, <@a{sv} {}>, <0>]")
            << "shown until replaced";
        // The outcome carries the id the server gave the first notification; an id of 0 would put
        // up a second one beside it.
        EXPECT_TRUE(calls[seen + 1].starts_with("[<'Kelvo'>, <uint32 ")) << calls[seen + 1];
        EXPECT_EQ(calls[seen + 1].find("<uint32 0>"), std::string::npos) << "the outcome replaces the first notice";
        EXPECT_NE(calls[seen + 1].find(row.outcome), std::string::npos) << calls[seen + 1];
        seen = calls.size();
    }
}

TEST_F(UpdateHelperScript, EachLimitEndsItsWaitWhenShortened)
{
    // The installer hangs: each run is stopped at the limit and counts as 124.
    m_env["KELVO_UPDATE_HELPER_INSTALLER_MS"] = "300";
    m_env["KELVO_UPDATE_HELPER_VERSION_MS"] = "100";
    // The fake sleeps for 60 s against a limit of 300 ms, so both runs are cut off.
    m_env["FAKE_INSTALLER_SLEEP"] = "60";
    run_helper(0, "3.14.0", "3.15.0");
    EXPECT_TRUE(logged_in_order({"error silent installer wait timeout; force stopped pid=", "info silent installer exitCode=124",
                                 "error non-silent installer wait timeout; force stopped pid=",
                                 "info non-silent installer exitCode=124", "error helper error: installer failed"}));
    EXPECT_EQ(installer_record(), "args=/S\nargs=\n");
    EXPECT_TRUE(notice()["message"].get<std::string>().find("exitCode=124") != std::string::npos);

    // The installed program comes without its runtime: the resource wait gives up and the restart goes on.
    fs::remove(m_log);
    // The first half left a notice, which could be taken for one of the second run in the last
    // check.
    fs::remove(m_notice);
    m_env.erase("FAKE_INSTALLER_SLEEP");
    m_env["FAKE_INSTALLER_RUNTIME"] = "0";
    m_env["KELVO_UPDATE_HELPER_RESOURCES_MS"] = "200";
    run_helper(0, "3.14.0", "3.15.0");
    // A missing runtime is only a warning: the version check has passed by then, and the run ends
    // with a restart and no notice.
    EXPECT_TRUE(logged_in_order({"warn resource wait timed out app=" + m_app.string() + " nodeReady=False npmReady=False; relaunching anyway",
                                 "info relaunch success"}));
    EXPECT_FALSE(fs::exists(m_notice));
}

TEST_F(UpdateHelperScript, AProcessThatKeepsComingBackFailsTheCleanUpBeforeAnyInstallerRun)
{
    fs::copy_file("/bin/sleep", m_app);
    // The loop starts a new `sleep` from the install directory each time one is killed, while the
    // shell itself runs from /bin and is no install-dir process. It never ends by itself, hence
    // the kill of its whole group after the run.
    auto respawner = platform_process::spawn_process({.program = "/bin/sh",
                                                      .args = {"-c", "while :; do \"$0\" 60; done", m_app.string()},
                                                      .stdin_stream = platform_process::ChildStream::Null,
                                                      .stdout_stream = platform_process::ChildStream::Null,
                                                      .stderr_stream = platform_process::ChildStream::Null});
    ASSERT_TRUE(respawner);
    m_env["KELVO_UPDATE_HELPER_CLEANUP_MS"] = "400";
    run_helper(0, "3.14.0", "3.15.0");
    (void)platform_process::kill_process_group(respawner->process_group());
    EXPECT_TRUE(logged_in_order({"warn stopping install-dir process tree pid=",
                                 "error helper error: Kelvo processes are still using the install directory: "}));
    EXPECT_EQ(installer_record(), "") << "the installer never ran";
    EXPECT_TRUE(notice()["message"].get<std::string>().starts_with("Kelvo processes are still using the install directory: "));
}

TEST_F(UpdateHelperScript, ElevationGoesThroughPkexecAndARefusalEndsInTheFailurePath)
{
    auto const bin = m_dir / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_pkexec.sh", bin / "pkexec");
    // The folder with the fake goes first, so that a lookup of `pkexec` finds it before a real
    // one.
    m_env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    m_env["FAKE_PKEXEC_RECORD"] = (m_dir / "pkexec.record").string();
    run_helper(0, "3.14.0", "3.15.0", {"-Elevate"});
    EXPECT_TRUE(logged_in_order({"info helper start elevate=True", "info silent installer exitCode=0", "info relaunch success"}));
    EXPECT_EQ(test_support::file_text(m_dir / "pkexec.record"), "pkexec " + m_installer.string() + " /S\n");
    EXPECT_EQ(installer_record(), "args=/S\n");

    // The second half compares whole records, so those of the first run must go; two starts in the
    // application's record would fail app_started().
    fs::remove(m_log);
    fs::remove(m_dir / "pkexec.record");
    fs::remove(m_dir / "installer.record");
    fs::remove(m_app_record);
    // 126 is pkexec's code for a dismissed prompt. Other failures such as exit code 3 get an
    // interactive run, this one ends the attempt at once.
    m_env["FAKE_PKEXEC_REFUSE"] = "1";
    m_env["KELVO_UPDATE_HELPER_VERSION_MS"] = "100";
    // Puts the old version back after the first run installed 3.15.0, so the target is not already
    // met.
    write_marked_app(m_app, "3.14.0", m_app_record);
    run_helper(0, "3.14.0", "3.15.0", {"-Elevate"});
    EXPECT_EQ(test_support::file_text(m_dir / "pkexec.record"), "pkexec " + m_installer.string() + " /S\n")
        << "a refused prompt is not shown again";
    EXPECT_TRUE(logged_in_order({"info silent installer exitCode=126",
                                 "error helper error: installer elevation was refused or dismissed (pkexec exitCode=126)",
                                 "warn fallback relaunch success"}));
    EXPECT_EQ(installer_record(), "") << "the installer never ran";
    EXPECT_TRUE(fs::exists(m_notice));
    EXPECT_TRUE(app_started());
}

TEST_F(UpdateHelperScript, ARenamedProgramIsFoundByItsKnownNameOnly)
{
    auto const expected = m_app_dir / "kelvo";
    auto const renamed = m_app_dir / "Kelvo-Enterprise";
    m_env["FAKE_INSTALLER_APP"] = renamed.string();
    // A bait: a runnable program in the same directory with a higher version. A search by highest
    // version would pick it.
    write_marked_app(m_app_dir / "newest-program", "9.9.9", m_dir / "decoy.record");
    run_helper(0, "3.14.0", "3.15.0");
    // The link runs the other way here: the expected name is made to point to the file the
    // installer wrote, so whoever uses the old path still reaches the program.
    EXPECT_TRUE(logged_in_order({"info app binary not found at " + expected.string() + ", searching in " + m_app_dir.string(),
                                 "info app binary renamed: " + expected.string() + " -> " + renamed.string(),
                                 "info post-silent version check ok=True reason=target_matched",
                                 "info created hard link compat binary: " + expected.string() + " -> " + renamed.string(),
                                 "info relaunch success app=" + renamed.string()}));
    EXPECT_TRUE(app_started());
    EXPECT_FALSE(fs::exists(m_dir / "decoy.record")) << "an unknown program is never started";
}

} // namespace
