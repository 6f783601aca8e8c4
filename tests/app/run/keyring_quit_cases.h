// Quit while the real gnome-keyring waits on a prompt nobody answers, as one table for kelvo-invoke headless and
// under --gtk. Each run has its own HOME and D-Bus session, where tests/fakes/fake_system_prompter.py holds the
// desktop's prompter name: the keyring asks it to show its dialog, and it never answers. Quit (SIGTERM to
// kelvo-invoke) comes once the dialog is up; the run must end with code 0 and no signal, the key call must answer
// that the stop ended it, and no fallback file may be written. Where gnome-keyring-daemon is not installed the
// rows are not run.
#pragma once

#include "app/run/exit_cases.h"

#include <sys/stat.h>

namespace keyring_quit_cases {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr char const* KEYRING_DAEMON = "/usr/bin/gnome-keyring-daemon";
inline constexpr char const* STOPPED = "The key store call was stopped because the program is closing";

enum class Keyring {
    NotYetMade, // a fresh desktop: the first save asks for the password of a new default keyring
    Locked,     // the login keyring holds the account's item and is locked: every use asks to unlock it
};

struct KeyringQuitCase {
    char const* name;
    Keyring keyring;
    char const* command;
    Json args;
};

inline std::vector<KeyringQuitCase> keyring_quit_rows()
{
    return {
        {"a save during the first-run keyring prompt", Keyring::NotYetMade, "save_api_key", {{"key", "typed-during-prompt"}}},
        {"a read of the locked keyring's item", Keyring::Locked, "get_api_key", Json::object()},
        {"a save into the locked keyring", Keyring::Locked, "save_api_key_for_env", {{"envKey", "qa"}, {"key", "k2"}}},
    };
}

// The session setup that starts the never-answering prompter, then gnome-keyring (its login keyring, when HOME
// has one, stays locked), and lets the program start once both hold their names.
inline std::string prompter_and_keyring_setup(fs::path const& record)
{
    auto const script = (fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_system_prompter.py").string();
    auto const ready = record.string() + ".ready";
    return "/usr/bin/python3 '" + script + "' '" + record.string() + "' '" + ready + "' >&2 & n=0; "
        "while [ ! -e '" + ready + "' ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done; "
        + std::string(KEYRING_DAEMON) + " --start --components=secrets >/dev/null 2>&1; n=0; "
        "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' "
        "|| [ $n -ge 3000 ]; do sleep 0.01; n=$((n+1)); done";
}

// A HOME whose login keyring (password set here, so nobody can type it later) holds the production key.
inline void make_locked_keyring_home(gateway_test::TempDir const& home)
{
    gateway_test::KelvoInvokeProcess store(home, {{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}}, test_support::keyring_bus_launcher());
    auto const saved = store.call("save_api_key", {{"key", "stored-before"}});
    ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : "no answer");
    ASSERT_TRUE(store.finish(15s));
    ASSERT_TRUE(fs::exists(home.path() / ".local/share/keyrings/login.keyring"));
}

inline std::vector<fs::path> credential_files(fs::path const& home)
{
    return {home / "local/Kelvo/credentials.json", home / ".local/share/Kelvo/credentials.json",
            home / ".kelvo-test/credentials.json"};
}

// Runs every row `runs` times through kelvo-invoke with `args` ("--gtk" or none).
inline void run_keyring_quit_cases(std::vector<std::string> const& args, int runs)
{
    if (!fs::exists(KEYRING_DAEMON))
        GTEST_SKIP() << "not run: gnome-keyring-daemon is not installed (Debian package gnome-keyring)";
    gateway_test::TempDir locked_home("keyring-locked");
    make_locked_keyring_home(locked_home);
    if (::testing::Test::HasFatalFailure())
        return;
    for (auto const& row : keyring_quit_rows()) {
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(std::string(row.name) + ", run " + std::to_string(run + 1));
            gateway_test::TempDir home("keyring-quit");
            if (row.keyring == Keyring::Locked)
                fs::copy(locked_home.path() / ".local", home.path() / ".local", fs::copy_options::recursive);
            // NB: A runtime folder of the run's own: the keyring daemon keeps its control socket there.
            auto const runtime = home.path() / "run";
            fs::create_directory(runtime);
            fs::permissions(runtime, fs::perms::owner_all);
            auto const record = home.path() / "prompter-calls.txt";
            std::vector<std::pair<std::string, std::string>> env{{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
                                                                 {"XDG_RUNTIME_DIR", runtime.string()},
                                                                 {"TMPDIR", home.path().string()},
                                                                 {"LOCALAPPDATA", (home.path() / "local").string()}};
            gateway_test::KelvoInvokeProcess invoke(
                home, std::move(env), test_support::private_bus_launcher(prompter_and_keyring_setup(record)), args);
            invoke.send(Json{{"cmd", row.command}, {"args", row.args}});
            ASSERT_TRUE(test_support::wait_until([&] {
                std::error_code error;
                return fs::exists(record, error) && test_support::file_text(record).find("BeginPrompting") != std::string::npos;
            })) << "the keyring asked the prompter to show its dialog";

            auto const started = std::chrono::steady_clock::now();
            pid_t const target = exit_cases::kelvo_invoke_below(invoke.pid());
            ASSERT_GT(target, 0);
            ASSERT_EQ(::kill(target, SIGTERM), 0);
            auto const status = invoke.finish(10s);
            auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            ASSERT_TRUE(status) << "still running 10 s after Quit";
            EXPECT_EQ(*status, (platform_process::ExitStatus{.code = 0, .signal = std::nullopt}));
            ::testing::Test::RecordProperty(std::string(row.command) + "_quit_ms_" + std::to_string(run + 1),
                                            std::to_string(took.count()));
            std::cout << "[ quit ] " << row.name << ": ended " << took.count() << " ms after Quit\n";

            std::optional<Json> answer;
            for (auto const& line : invoke.lines())
                if (line.value("id", 0) == 1)
                    answer = line;
            ASSERT_TRUE(answer) << "the call answered before the exit";
            EXPECT_EQ(answer->value("error", Json()), STOPPED) << answer->dump();
            for (auto const& file : credential_files(home.path()))
                EXPECT_FALSE(fs::exists(file)) << file;
        }
    }
}

} // namespace keyring_quit_cases
