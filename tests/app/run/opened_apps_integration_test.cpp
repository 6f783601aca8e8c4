// The apps the log folder's opener and the open-with command start outlive their starter and come to the program,
// a child subreaper while the Gateway runs: 40 opens whose apps then end by themselves leave no zombie behind, and
// no app is killed. The opener is tests/fakes/fake_xdg_open.sh, which starts one such app per call; a chosen app
// is started by GIO, through a child that exits at once.
#include "gateway/runtime/kelvo_invoke_process.h"
#include "support/file_text.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The zombies whose parent is `parent`.
int zombies_of(pid_t parent)
{
    int count = 0;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const stat = test_support::file_text(entry.path() / "stat");
        // The command name stands in parentheses and may itself contain some, so the last one
        // marks where the fixed fields begin. In "42 (a) b) Z 7", close + 2 is the state Z and
        // close + 4 the start of the parent's number, 7. Text without a parenthesis, as for
        // entries of /proc that are no process, is skipped.
        auto const close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size())
            continue;
        if (stat[close + 2] == 'Z' && std::atoi(stat.c_str() + close + 4) == parent)
            ++count;
    }
    return count;
}

int lines_in(fs::path const& file)
{
    // The file is polled before the first app has written to it, so a missing file counts as zero
    // lines.
    std::error_code error;
    if (!fs::exists(file, error))
        return 0;
    auto const text = test_support::file_text(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// A desktop entry for text files whose app runs until the release file exists, then notes its end and exits.
void write_app_entry(fs::path const& root, fs::path const& release, fs::path const& ended)
{
    fs::create_directories(root / "data/applications");
    fs::create_directories(root / "system");
    fs::create_directories(root / "config");
    // XDG_DATA_DIRS will point at this folder, which hides the desktop entries installed on the
    // machine; the link keeps the MIME database reachable so that docs.txt can be recognized as
    // text.
    fs::create_directory_symlink("/usr/share/mime", root / "system/mime");
    auto const script = root / "app.sh";
    // Each app appends one line just before it exits, so the line count is the number that ended
    // by themselves; a killed app adds none.
    gateway_test::write_file(script, "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n"
        "echo ended >> '" + ended.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    gateway_test::write_file(root / "data/applications/kelvo-app.desktop",
        "[Desktop Entry]\nType=Application\nName=Kelvo App\nExec=" + script.string() + " %f\nMimeType=text/plain;\n");
    // GIO looks up the apps for a type in this cache, which is normally generated by a tool, so it
    // is written by hand here.
    gateway_test::write_file(root / "data/applications/mimeinfo.cache",
        "[MIME Cache]\ntext/plain=kelvo-app.desktop;\n");
    gateway_test::write_file(root / "docs.txt", "text");
}

TEST(OpenedApps, FortyAppsThatOutliveTheirOpenerAreReapedAndNeverKilled)
{
    for (bool const chosen_app : {false, true}) {
        SCOPED_TRACE(chosen_app ? "open_path_with a chosen app" : "open_log_folder through xdg-open");
        gateway_test::TempDir home("opened-apps");
        fs::create_directories(home.path() / "bin");
        fs::create_symlink(fs::path(KELVO_SOURCE_DIR) / "tests" / "fakes" / "fake_xdg_open.sh", home.path() / "bin" / "xdg-open");
        gateway_test::write_file(home.path() / "script.json", "{}");
        auto const record = home.path() / "opened.txt";
        auto const release = record.string() + ".release";
        auto const ended = record.string() + ".apps";
        write_app_entry(home.path(), release, ended);
        char const* path = std::getenv("PATH");
        // The bin folder comes first in PATH, so the fake xdg-open is found before an installed
        // one.
        auto env = gateway_test::scripted_gateway_env(home.path(), {
            {"PATH", (home.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"FAKE_XDG_OPEN_RECORD", record.string()},
            {"FAKE_XDG_OPEN_APP", "1"},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_DATA_DIRS", (home.path() / "system").string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"XDG_CONFIG_DIRS", (home.path() / "system").string()},
            {"GSETTINGS_BACKEND", "memory"},
            {"LOCALAPPDATA", (home.path() / "local").string()}});
        gateway_test::KelvoInvokeProcess invoke(home, std::move(env));
        // The program takes over orphaned apps only while the Gateway runs, so nothing may be
        // opened before this event.
        ASSERT_TRUE(invoke.read_event("gateway:ready"));
        Json open_call{{"cmd", "open_log_folder"}, {"args", Json::object()}};
        if (chosen_app) {
            auto const document = (home.path() / "docs.txt").string();
            auto const options = invoke.call("list_open_with_options", {{"path", document}});
            ASSERT_TRUE(options && options->contains("ok")) << (options ? options->dump() : "no answer");
            // The id is the program's own choice, so it is looked up by the label from the desktop
            // entry; an empty one means the entry was not offered.
            std::string option;
            for (auto const& entry : (*options)["ok"])
                if (entry.value("label", "") == "Kelvo App")
                    option = entry.value("id", "");
            ASSERT_FALSE(option.empty()) << options->dump();
            open_call = {{"cmd", "open_path_with"}, {"args", {{"path", document}, {"optionId", option}}}};
        }
        constexpr int OPENS = 40;
        // The release file does not exist yet, so the apps keep running and all 40 are alive
        // together after the loop.
        for (int open = 0; open < OPENS; ++open) {
            auto const answer = invoke.call(open_call["cmd"], open_call["args"]);
            ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
        }
        // The fake opener writes this record; an app started by GIO never passes through it.
        if (!chosen_app) {
            ASSERT_EQ(lines_in(record), OPENS);
        }
        // The file's existence alone ends the apps' loops, so it may be written only after the
        // last open.
        gateway_test::write_file(release, "");
        EXPECT_TRUE(test_support::wait_until([&] { return lines_in(ended) == OPENS; }))
            << lines_in(ended) << " apps ended by themselves";
        // Checked after the apps have ended, since running apps are no zombies and the count would
        // be zero at once. It is polled because an app writes its line before it exits and is
        // reaped later still.
        EXPECT_TRUE(test_support::wait_until([&] { return zombies_of(invoke.pid()) == 0; }))
            << zombies_of(invoke.pid()) << " zombies left under the program";
        // The program is asked to end only now: the zombie count needs it alive as the apps'
        // parent.
        auto const status = invoke.finish(15s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (platform_process::ExitStatus{.code = 0, .signal = std::nullopt}));
    }
}

} // namespace
