// The capture commands through kelvo-invoke, which has no windows and no display: what each answers there,
// the argument check of the finish action, the discard's folder rule and the settings opener.
#include "support/json_lines.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Gives each test a temporary home, so the screenshot folder starts out missing and nothing
// touches the user's own files.
class CaptureCommands : public ::testing::Test {
protected:
    // Starts one kelvo-invoke for the whole list and returns its answers, which the tests match to
    // the calls by index. Each answer holds either "ok" or "error".
    std::vector<json> invoke(std::vector<json> const& calls, std::map<std::string, std::string> env = {})
    {
        // These three replace whatever the caller passed under the same names; other entries, such
        // as PATH, go through unchanged.
        env["HOME"] = m_home.path().string();
        env["KELVO_DISABLE_GATEWAY_RUNTIME"] = "1";
        env["TMPDIR"] = m_home.path().string();
        // DISPLAY is removed so that a test run from a real desktop still finds no screen to
        // capture.
        auto run = test_support::run_kelvo_invoke(calls, {.env = env, .unset_env = {"KELVO_DEBUG", "DISPLAY"}});
        return run.answers;
    }
    static json call(std::string command, json args = json::object())
    {
        return {{"cmd", std::move(command)}, {"args", std::move(args)}};
    }
    // Has to match the folder the program derives from HOME, since the discard test creates its
    // files here.
    fs::path output_folder() const { return m_home.path() / ".kelvo-enterprise" / "attachments" / "screenshots"; }

    test_support::TempDir m_home{"capture-commands"};
};

TEST_F(CaptureCommands, WithoutWindowsOrDisplayEveryCaptureFailsClearly)
{
    json const selection = {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}};
    // One run per call: calls of one run may overlap, and the capture commands refuse to.
    std::vector<json> answers;
    // The order matters: the checks below address the answers by position in this list.
    for (auto const& one : {
             call("start_screenshot_capture"),
             call("start_screenshot_capture", {{"hideMainWindow", false}}),
             call("get_screenshot_capture_state"),
             call("get_screenshot_preview", {{"monitorId", "7"}}),
             call("switch_screenshot_monitor", {{"monitorId", "7"}}),
             call("capture_screenshot_window", {{"windowId", "1"}}),
             call("finish_screenshot_capture", {{"selection", selection}, {"action", "copy"}}),
             call("cancel_screenshot_capture"),
             call("list_screenshot_windows"),
         })
        answers.push_back(invoke({one}).at(0));
    ASSERT_EQ(answers.size(), 9U);
    // By default the main window has to be hidden first, and its absence ends the command. The
    // second call turns hiding off, gets past this step and fails in the capture itself.
    EXPECT_EQ(answers[0]["error"], json::parse(R"({"code":"screenshot.capture_failed",
        "message":"Kelvo main window was not found before screenshot capture.","platform":"windows"})"));
    EXPECT_EQ(answers[1]["error"]["code"], "screenshot.capture_failed");
    // Only the beginning is compared, because the reason after it depends on the system.
    EXPECT_TRUE(answers[1]["error"]["message"].get<std::string>().starts_with("Screenshot capture failed: "))
        << answers[1];
    EXPECT_EQ(answers[2]["error"], "No screenshot capture is active.");
    // The preview's error names the requested display, while switching to the same display reports
    // that no capture is active.
    EXPECT_EQ(answers[3]["error"], "No screenshot capture is available for display 7.");
    EXPECT_EQ(answers[4]["error"], "No screenshot capture is active.");
    EXPECT_EQ(answers[5]["error"], "No screenshot capture is active.");
    EXPECT_EQ(answers[6]["error"], "No screenshot capture is active.");
    // Cancelling without an active capture counts as success, so a caller may cancel without
    // asking for the state first.
    EXPECT_EQ(answers[7], json::parse(R"({"ok":null})"));
    EXPECT_TRUE(answers[8]["error"].get<std::string>().starts_with("Screenshot capture failed: ")) << answers[8];
}

TEST_F(CaptureCommands, FinishActionOutsideCopyAndConfirmIsAnArgumentError)
{
    json const selection = {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}};
    // The selection is valid, leaving the action as the only fault. No capture is active either,
    // yet the argument error is reported, so the arguments are checked before the state.
    auto answers = invoke({
        call("finish_screenshot_capture", {{"selection", selection}, {"action", "save"}}),
        call("finish_screenshot_capture", {{"selection", selection}, {"action", 1}}),
    });
    ASSERT_EQ(answers.size(), 2U);
    EXPECT_EQ(answers[0]["error"], "invalid args `action` for command `finish_screenshot_capture`: unknown variant "
                                   "`save`, expected `copy` or `confirm`");
    // A number instead of a text is refused as well; only the start of the message is fixed here.
    EXPECT_TRUE(answers[1]["error"].get<std::string>().starts_with("invalid args `action`")) << answers[1];
}

TEST_F(CaptureCommands, DiscardDeletesOnlyFilesDirectlyInTheOutputFolder)
{
    // The output folder does not exist yet, so resolving it fails before the given path is judged.
    auto const before = invoke({call("discard_screenshot_attachment", {{"path", (m_home / "x.png").string()}})});
    EXPECT_TRUE(before[0]["error"].get<std::string>().starts_with("resolve screenshot output directory failed: "));

    // From here the folder resolves, and the answer depends on where the file lies.
    fs::create_directories(output_folder());
    std::ofstream(output_folder() / "screenshot-1-0.png") << "png";
    std::ofstream(m_home / "outside.png") << "png";
    auto answers = invoke({
        call("discard_screenshot_attachment", {{"path", (m_home / "outside.png").string()}}),
        call("discard_screenshot_attachment", {{"path", (output_folder() / "screenshot-1-0.png").string()}}),
    });
    // The refused file really exists, so the error comes from its place and not from a failed
    // lookup; the check on disk below confirms that it was left alone.
    EXPECT_EQ(answers[0]["error"], "refusing to discard a file outside the screenshot output directory");
    EXPECT_EQ(answers[1], json::parse(R"({"ok":null})"));
    EXPECT_TRUE(fs::exists(m_home / "outside.png"));
    EXPECT_FALSE(fs::exists(output_folder() / "screenshot-1-0.png"));
}

TEST_F(CaptureCommands, TheSettingsPageIsUnavailableAndNothingIsOpened)
{
    auto const bin = m_home / "bin";
    fs::create_directories(bin);
    {
        // The inner block closes the script before it is used: its text has to be flushed, and
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\ntouch '" << (m_home / "opened").string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // PATH is replaced and not extended, so a lookup of xdg-open by name cannot reach the one
    // installed on the machine.
    auto answers = invoke({call("open_screen_capture_settings")}, {{"PATH", bin.string()}});
    EXPECT_EQ(answers[0], json::parse(R"({"error":"Screen capture settings are not available on this desktop"})"));
    EXPECT_FALSE(fs::exists(m_home / "opened"));
}

} // namespace
