// What an action's timing record keeps of the request and the result, and when a success is recorded.
#include "cua_actions/action_timing_log.h"

#include "logging/log_test_support.h"

namespace {

using cua_actions::params_summary;
using cua_actions::preview_for_log;
using cua_actions::result_summary;

std::string repeated(std::string const& piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST(ActionTimingLog, PreviewsCountCharactersNotBytes)
{
    EXPECT_EQ(preview_for_log("hello", 3), "hel");
    EXPECT_EQ(preview_for_log("hi", 80), "hi");
    EXPECT_EQ(preview_for_log("😀é😀é", 3), "😀é😀");
    EXPECT_EQ(preview_for_log("abc", 0), "");
    EXPECT_EQ(cua_actions::character_count("😀é a"), 4u);
}

TEST(ActionTimingLog, ParameterSummaries)
{
    std::string const long_script = repeated("Get-Date; ", 30);
    struct Row {
        char const* action;
        Json params;
        Json summary;
    };
    Row const rows[] = {
        {"click", {{"position", {1, 2}}, {"display_id", "x"}}, {{"position", {1, 2}}}},
        {"move", Json::object(), {{"position", nullptr}}},
        {"drag", {{"position1", {1, 2}}}, {{"position1", {1, 2}}, {"position2", nullptr}}},
        {"scroll", {{"position", {1, 2}}, {"amount", -3}}, {{"position", {1, 2}}, {"amount", -3}}},
        {"type", {{"text", repeated("p", 500)}}, {{"textLength", 500}, {"textPreview", nullptr}}},
        {"type", {{"text", "😀"}}, {{"textLength", 1}, {"textPreview", nullptr}}},
        {"type", "not an object", {{"textLength", 0}, {"textPreview", nullptr}}},
        {"press", Json::object(), {{"key", nullptr}}},
        {"press_combination", {{"key1", "ctrl"}, {"key2", "c"}},
         {{"key1", "ctrl"}, {"key2", "c"}, {"key3", nullptr}}},
        {"open_app", {{"app_name", "Notepad"}}, {{"appName", "Notepad"}}},
        {"screenshot", {{"display_id", "0,0,1,1"}}, {{"displayId", "0,0,1,1"}, {"contentsOnly", nullptr}}},
        {"run_powershell", {{"script", long_script}},
         {{"scriptLength", 300}, {"scriptPreview", long_script.substr(0, 120)}}},
        {"run_applescript", {{"script", 5}}, {{"scriptLength", 0}, {"scriptPreview", ""}}},
        {"check_permissions", Json::object(), Json::object()},
        {"Screenshot", {{"display_id", "x"}}, {{"display_id", "x"}}},
        {"unknown", "whole value", "whole value"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.action);
        EXPECT_EQ(params_summary(row.action, row.params), row.summary);
    }
}

TEST(ActionTimingLog, ResultSummaries)
{
    std::string const long_error = repeated("e", 300);
    Json const screenshot_data = {{"display_id", "0,0,1920,1080"}, {"width", 1280}, {"height", 720},
                                  {"sourceWidth", 1920}, {"sourceHeight", 1080}, {"scaleFactor", 1.5},
                                  {"image", "iVBORw0KGgo"}};
    struct Row {
        char const* name;
        Json result;
        Json summary;
    };
    Row const rows[] = {
        {"long error is cut without a marker", {{"ok", false}, {"error", long_error}},
         {{"ok", false}, {"error", long_error.substr(0, 160)}}},
        {"screenshot keeps sizes and the display, not the image", {{"ok", true}, {"data", screenshot_data}},
         {{"ok", true}, {"displayId", "0,0,1920,1080"}, {"width", 1280}, {"height", 720}, {"sourceWidth", 1920},
          {"sourceHeight", 1080}, {"scaleFactor", 1.5}}},
        {"script output is not kept", {{"ok", true}, {"data", {{"output", "secret"}}}}, {{"ok", true}}},
        {"point report and pid", {{"ok", true}, {"data", {{"global", {1, 2}}, {"pid", 42}, {"title", "t"}}}},
         {{"ok", true}, {"global", {1, 2}}, {"pid", 42}}},
        {"ok that is not a boolean", {{"ok", "true"}, {"error", 5}}, {{"ok", false}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(result_summary(row.result), row.summary);
    }
}

TEST(ActionTimingLog, DurationsInMillisecondsAndSeconds)
{
    struct Row {
        long long milliseconds;
        char const* seconds;
    };
    for (auto const& row : {Row{2500, "2.5"}, Row{1234, "1.234"}, Row{0, "0.0"}}) {
        SCOPED_TRACE(row.milliseconds);
        auto const data = cua_actions::timing_data("check_permissions", Json::object(),
                                                   std::chrono::milliseconds(row.milliseconds), {{"ok", true}});
        EXPECT_EQ(data["durationMs"], row.milliseconds);
        EXPECT_EQ(data["durationSeconds"].dump(), row.seconds);
        EXPECT_EQ(data.size(), 5u);
    }
}

TEST(ActionTimingLog, VerboseSwitch)
{
    struct Row {
        char const* value; // nullptr: unset
        bool enabled;
    };
    Row const rows[] = {{nullptr, false}, {" On ", true}, {"1", true}, {"TRUE", true}, {"yes\t", true},
                        {"2", false},     {"", false},    {"o n", false}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        log_test::ScopedEnv env;
        if (row.value)
            env.set("KELVO_CUA_VERBOSE_LOG", row.value);
        else
            env.unset("KELVO_CUA_VERBOSE_LOG");
        EXPECT_EQ(cua_actions::verbose_log_enabled(), row.enabled);
    }
}

} // namespace
