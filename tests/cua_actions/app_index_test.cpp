// The application index: what enters it, in which order, how names are matched, and how Exec lines split.
#include "cua_actions/x11/app_index.h"
#include "cua_actions/x11/exec_line.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

using namespace cua_actions::x11;
namespace fs = std::filesystem;

void write_entry(fs::path const& file, std::string const& body)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << body;
}

TEST(AppIndex, SourcesInOrderWithoutSkippedHiddenOrRepeatedNames)
{
    log_test::TempDir dir;
    auto const user = dir.path() / "user" / "applications";
    auto const system = dir.path() / "system" / "applications";
    write_entry(user / "editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=ed\n");
    write_entry(user / "sub" / "setup.desktop", "[Desktop Entry]\nType=Application\nName=Editor Setup\nExec=x\n");
    write_entry(user / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Ghost\nNoDisplay=true\n");
    write_entry(user / "link.desktop", "[Desktop Entry]\nType=Link\nName=Site\n");
    write_entry(system / "editor.desktop", "[Desktop Entry]\nType=Application\nName=EDITOR\nExec=other\n");
    auto const bin = dir.path() / "bin";
    write_entry(bin / "tool.exe", "#!/bin/sh\n");
    ::chmod((bin / "tool.exe").c_str(), 0755);
    write_entry(bin / "xterm", "#!/bin/sh\n");
    ::chmod((bin / "xterm").c_str(), 0755);
    write_entry(bin / "notes.txt", "not a program");

    AppSources const sources{{user.string(), system.string()}, bin.string(), bin.string()};
    std::vector<WinAppEntry> const expected = {
        {"Editor", (user / "editor.desktop").string(), "", ""},
        {"tool", "", (bin / "tool.exe").string(), ""},
        {"xterm", "", (bin / "xterm").string(), ""},
        {"Terminal", "", "xterm", ""},
    };
    EXPECT_EQ(win_build_app_index(sources), expected);
}

TEST(AppIndex, NamesMatchExactlyThenByTheShortestContainingName)
{
    std::vector<WinAppEntry> const entries = {
        {"Notepad++", "", "a", ""}, {"Notepad", "", "b", ""}, {"Calc Pro", "", "c", ""},
        {"Calc Max", "", "d", ""},  {"WeChat", "", "e", ""},
    };
    struct Row {
        char const* query;
        char const* executable; // "" for none
    };
    Row const rows[] = {{" notepad ", "b"}, {"note", "b"}, {"calc", "c"}, {"", ""}, {"missing", ""}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.query);
        auto const hit = win_match_index(row.query, entries);
        EXPECT_EQ(hit ? hit->executable : "", row.executable);
    }
    testing::internal::CaptureStderr();
    auto const alias = win_resolve_app("Weixin", {{"WeChat", "", "e", ""}, {"Other", "", "f", ""}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[CUA-open-win] alias resolved 'Weixin' via 'wechat' -> 'WeChat'\n");
    ASSERT_TRUE(alias.has_value());
    EXPECT_EQ(alias->executable, "e");
    EXPECT_EQ(win_window_search_terms("weixin", &*alias),
              (std::vector<std::string>{"WeChat", "weixin", "wechat", "微信"}));
    EXPECT_EQ(win_normalize_app_name(" App.exe "), "App");
    EXPECT_EQ(win_normalize_app_name("App.Exe"), "App.Exe");
    EXPECT_TRUE(win_should_skip_app_name("Foo UnInstaller"));
}

TEST(ExecLine, SplitsByTheEntryQuotingAndDropsFieldCodes)
{
    struct Row {
        char const* exec;
        std::optional<std::vector<std::string>> argv;
    };
    Row const rows[] = {
        {"xmessage -title \"A B\" %U", std::vector<std::string>{"xmessage", "-title", "A B"}},
        {R"(sh -c "echo \"\$HOME\"; rm x")", std::vector<std::string>{"sh", "-c", "echo \"$HOME\"; rm x"}},
        {"app --rate=100%% %f", std::vector<std::string>{"app", "--rate=100%"}},
        // \s is a space before the split, so it separates words as any other.
        {"a\\sb c", std::vector<std::string>{"a", "b", "c"}},
        {"app \"open", std::nullopt},
        {"  %F ", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.exec);
        EXPECT_EQ(split_exec_line(row.exec), row.argv);
    }
}

} // namespace
