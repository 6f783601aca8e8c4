#include "logging/log_levels.h"
#include "logging/runtime_log_config.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

namespace {

using log_test::ScopedEnv;
using log_test::TempHome;
using Levels = std::vector<std::string>;

Levels const DEFAULT_LEVELS = {"audit", "error", "warn", "info"};

TEST(NormalizeLevel, RecordLevels)
{
    struct Row {
        char const* input;
        char const* expected;
    };
    Row const rows[] = {
        {"info", "info"},   {"  WARNING ", "warn"}, {"Warn", "warn"},   {"AUDIT", "audit"}, {"error", "error"},
        {"debug", "debug"}, {"trace", "info"},      {"fatal", "info"},  {"", "info"},       {"   ", "info"},
        {"\u00A0error\u2003", "error"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(logging::normalize_level(row.input), row.expected);
    }
}

TEST(ParseLogLevels, CommaSeparatedLists)
{
    struct Row {
        char const* input;
        Levels expected;
    };
    Row const rows[] = {
        {"", DEFAULT_LEVELS},
        {",,", DEFAULT_LEVELS},
        {"warning", DEFAULT_LEVELS},
        {" DeBuG ,error,ERROR,,bogus", {"error", "debug"}},
        {"debug,audit", {"audit", "debug"}},
        {"info,", {"info"}},
        {"debug,info", {"info", "debug"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(logging::parse_log_levels_csv(row.input), row.expected);
    }
    EXPECT_EQ(logging::normalize_log_levels({}), DEFAULT_LEVELS);
    EXPECT_EQ(logging::normalize_log_levels({"DEBUG", "audit", "audit"}), (Levels{"audit", "debug"}));
}

TEST(LoadRuntimeLogConfig, PrecedenceOfConfigFileAndVariables)
{
    struct Row {
        char const* name;
        std::optional<std::string> levels_variable;
        std::optional<std::string> level_variable;
        std::optional<std::string> config_json;
        Levels expected;
    };
    Row const rows[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, DEFAULT_LEVELS},
        {"empty KELVO_LOG_LEVELS hides KELVO_LOG_LEVEL", "", "debug", std::nullopt, DEFAULT_LEVELS},
        {"KELVO_LOG_LEVELS normalised", " DeBuG ,error,ERROR,,bogus", std::nullopt, std::nullopt, {"error", "debug"}},
        {"KELVO_LOG_LEVEL used alone", std::nullopt, "debug,info", std::nullopt, {"info", "debug"}},
        {"warning is not a level name", std::nullopt, "warning", std::nullopt, DEFAULT_LEVELS},
        {"empty array wins over the variable", "debug", std::nullopt, R"({"logLevels": []})", DEFAULT_LEVELS},
        {"array keeps strings only", std::nullopt, std::nullopt, R"({"logLevels": ["info", 5, "AUDIT"]})",
         {"audit", "info"}},
        {"string form", "error", std::nullopt, R"({"logLevels": "debug,info"})", {"info", "debug"}},
        {"null keeps the variable", "error", std::nullopt, R"({"logLevels": null})", {"error"}},
        {"number keeps the variable", "error", std::nullopt, R"({"logLevels": 3})", {"error"}},
        {"not JSON keeps the variable", "error", std::nullopt, "logLevels = debug", {"error"}},
        {"not an object keeps the variable", "error", std::nullopt, R"(["debug"])", {"error"}},
        {"no key keeps the variable", "error", std::nullopt, R"({"other": 1})", {"error"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempHome home;
        row.levels_variable ? home.env().set("KELVO_LOG_LEVELS", *row.levels_variable)
                            : home.env().unset("KELVO_LOG_LEVELS");
        row.level_variable ? home.env().set("KELVO_LOG_LEVEL", *row.level_variable)
                           : home.env().unset("KELVO_LOG_LEVEL");
        if (row.config_json)
            log_test::write_file(home.home() / "config.json", *row.config_json);
        auto config = logging::load_runtime_log_config();
        EXPECT_TRUE(config.log_to_file);
        EXPECT_EQ(config.log_levels, row.expected);
    }
}

TEST(LoadRuntimeLogConfig, WorksWithoutAHomeFolder)
{
    ScopedEnv env;
    env.unset("HOME");
    env.unset("USERPROFILE");
    env.set("KELVO_LOG_LEVELS", "debug");
    EXPECT_EQ(logging::load_runtime_log_config().log_levels, (Levels{"debug"}));
}

TEST(RuntimeLogConfig, ReplaceStoresNormalisedLevelsInMemoryOnly)
{
    TempHome home;
    auto answered = logging::replace_runtime_log_config({"debug", "audit"});
    EXPECT_EQ(answered.log_levels, (Levels{"audit", "debug"}));
    EXPECT_TRUE(answered.log_to_file);
    EXPECT_EQ(logging::current_runtime_log_config(), answered);
    EXPECT_TRUE(logging::is_level_enabled("debug"));
    EXPECT_FALSE(logging::is_level_enabled("info"));
    EXPECT_FALSE(std::filesystem::exists(home.home() / "config.json")) << "nothing is written back";

    EXPECT_EQ(logging::replace_runtime_log_config({}).log_levels, DEFAULT_LEVELS);
    EXPECT_EQ(logging::current_runtime_log_config().log_levels, DEFAULT_LEVELS);
}

// The poisoning lasts for the process, so it happens in a child.
static void poison_and_check()
{
    ScopedEnv env;
    env.unset("HOME");
    env.unset("USERPROFILE");
    env.set("KELVO_LOG_LEVELS", "error");
    (void)logging::replace_runtime_log_config({"debug"});
    logging::runtime_log_config_store().poison_for_test();
    bool ok = logging::current_runtime_log_config().log_levels == Levels{"error"};
    ok = ok && logging::replace_runtime_log_config({"warn", "audit"}).log_levels == Levels{"audit", "warn"};
    ok = ok && logging::is_level_enabled("error") && !logging::is_level_enabled("debug");
    std::exit(ok ? 0 : 1);
}

TEST(RuntimeLogConfigDeathTest, PoisonedLockFallsBackToAFreshLoad)
{
    EXPECT_EXIT(poison_and_check(), ::testing::ExitedWithCode(0), "");
}

TEST(DebugStderr, OnlyOneAndTrueInAnyCase)
{
    struct Row {
        std::optional<std::string> value;
        bool expected;
    };
    Row const rows[] = {
        {"1", true},      {"true", true},  {"TRUE", true}, {"TrUe", true},      {" 1", false}, {"true ", false},
        {"yes", false},   {"on", false},   {"0", false},   {"", false},         {"truee", false},
        {std::nullopt, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.value.value_or("<unset>"));
        ScopedEnv env;
        row.value ? env.set("KELVO_DEBUG", *row.value) : env.unset("KELVO_DEBUG");
        EXPECT_EQ(logging::debug_stderr_enabled(), row.expected);
    }
}

} // namespace
