// The program's own records in the wrong shape: a FIFO or a link to /dev/zero where its settings, update lock,
// update notice or stored keys belong. A blocking open of the FIFO would freeze the start (or the command and the
// exit behind it), and reading /dev/zero would never end; the run must instead answer, name the file's fault on
// standard error and end by itself, well before the hang deadline.
#include "logging/app_home.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sys/stat.h>

namespace own_files_test {

using nlohmann::json;
namespace fs = std::filesystem;

struct OwnFile {
    char const* name;
    fs::path (*where)(fs::path const& app, fs::path const& home);
    json command; // run after the ping; null when the start alone reads the file
    char const* complaint; // what standard error says, before the fault's text
};

std::vector<OwnFile> own_files()
{
    return {
        {"settings", [](fs::path const&, fs::path const& home) { return home / logging::app_data_dir_name() / "config.json"; },
         nullptr, "config.json is not read ("},
        {"update lock", [](fs::path const& app, fs::path const&) { return app / "update.lock"; }, nullptr,
         "update record "},
        {"update notice", [](fs::path const& app, fs::path const&) { return app / "update-failure.json"; },
         {{"cmd", "consume_update_failure_notice"}}, "update record "},
        {"stored keys", [](fs::path const&, fs::path const& home) { return home / ".local/share/Kelvo/credentials.json"; },
         {{"cmd", "get_api_key_for_env"}, {"args", {{"envKey", "prod"}}}}, "credentials file "},
    };
}

struct Fault {
    char const* name;
    void (*plant)(fs::path const& at);
    char const* text;
};

std::vector<Fault> const FAULTS = {
    {"a FIFO", [](fs::path const& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
    {"a link to /dev/zero", [](fs::path const& at) { fs::create_symlink("/dev/zero", at); },
     "Too many levels of symbolic links"},
};

TEST(OwnFiles, AFifoOrALinkToDevZeroInPlaceOfARecordIsNamedAndNothingWaits)
{
    test_support::TempDir dir("kelvo-own-files");
    // A copy of the program, so the update records beside it are this test's own.
    auto const app = dir.path() / "app";
    fs::create_directories(app);
    fs::copy_file(test_support::build_path("tools/kelvo-invoke"), app / "kelvo-invoke");

    for (auto const& file : own_files()) {
        for (auto const& fault : FAULTS) {
            SCOPED_TRACE(std::string(file.name) + " as " + fault.name);
            auto const home = dir.path() / "home";
            fs::remove_all(home);
            auto const at = file.where(app, home);
            fs::create_directories(at.parent_path());
            fault.plant(at);

            std::string input = json{{"cmd", "ping"}}.dump() + "\n";
            if (!file.command.is_null())
                input += file.command.dump() + "\n";
            auto const run = test_support::run_program({(app / "kelvo-invoke").string()},
                {.input = input,
                 .env = {{"HOME", home.string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}, {"KELVO_DEBUG", "1"},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}},
                 .unset_env = {"XDG_DATA_HOME", "LOCALAPPDATA", "USERPROFILE"},
                 .deadline = std::chrono::seconds(10)});
            fs::remove(at);
            ASSERT_FALSE(run.timed_out) << run.out;
            EXPECT_EQ(run.exit_code, 0) << run.err;
            std::vector<std::string> lines;
            for (auto const& line : test_support::lines_of(run.out))
                if (json::parse(line).contains("id"))
                    lines.push_back(line);
            ASSERT_EQ(lines.size(), file.command.is_null() ? 1u : 2u) << run.out;
            EXPECT_EQ(json::parse(lines[0]), (json{{"id", 1}, {"ok", "pong"}}));
            if (!file.command.is_null()) {
                EXPECT_TRUE(json::parse(lines[1]).contains("ok")) << lines[1];
            }
            auto const complaint = std::string(file.complaint);
            auto const named = run.err.find(complaint);
            ASSERT_NE(named, std::string::npos) << run.err;
            EXPECT_NE(run.err.find(fault.text, named), std::string::npos) << run.err;
        }
    }
}

} // namespace own_files_test
