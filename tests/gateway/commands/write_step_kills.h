// Kills of the real kelvo-invoke at chosen file writes (tools/kelvo-invoke/write_step_kill.h), for tables of kill
// steps over whole commands: a run that lists the mutating file calls below its HOME, rows that name a step by its
// kind and its path, and the look for what a killed run may leave in the program's own folders.
#pragma once

#include "gateway/runtime/kelvo_invoke_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace write_step_kills {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

struct RecordedStep {
    std::uint64_t number = 0;
    std::string step; // "Create", "Rename", ...
    std::string path;
};

inline std::vector<RecordedStep> read_recorded_steps(fs::path const& record)
{
    std::vector<RecordedStep> steps;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        RecordedStep step;
        fields >> step.number >> step.step;
        std::getline(fields >> std::ws, step.path);
        steps.push_back(std::move(step));
    }
    return steps;
}

// One kill: just before the `nth` step of that kind whose path `path` finds (a regular expression), counted from
// the step after `after`.
struct KillRow {
    char const* leaves; // what the disk holds then
    char const* step;
    char const* path;
    int nth = 1;
};

inline bool matches(RecordedStep const& step, KillRow const& row)
{
    return step.step == row.step && std::regex_search(step.path, std::regex(row.path));
}

inline std::optional<std::uint64_t> step_of(std::vector<RecordedStep> const& steps, KillRow const& row, std::uint64_t after)
{
    int seen = 0;
    for (auto const& step : steps)
        if (step.number > after && matches(step, row) && ++seen == row.nth)
            return step.number;
    return std::nullopt;
}

// The environment that counts (and lists in `record`) the steps below `home`, killing the run at `kill_at`.
inline Env counting_env(Env env, fs::path const& home, fs::path const& record, std::optional<std::uint64_t> kill_at = {})
{
    env.emplace_back("KELVO_INVOKE_WRITE_STEPS_UNDER", home.string());
    env.emplace_back("KELVO_INVOKE_WRITE_STEP_RECORD", record.string());
    if (kill_at)
        env.emplace_back("KELVO_INVOKE_KILL_AT_WRITE_STEP", std::to_string(*kill_at));
    return env;
}

// Makes the call and waits for the run to die of its kill, during the call or as it ends (its input closes once
// the call answered): true when it ended by SIGKILL.
inline bool killed_by(gateway_test::KelvoInvokeProcess& invoke, std::string const& command, nlohmann::json args)
{
    (void)invoke.call(command, std::move(args), std::chrono::seconds(60));
    auto const status = invoke.finish(std::chrono::seconds(15));
    return status && status->signal == SIGKILL;
}

// The entries below `home` that are work of a run in progress: verified and downloaded copies, partial and
// temporary files, export builds and connector staging folders. Never follows a link.
inline std::vector<std::string> work_entries(fs::path const& home)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(home, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        auto const name = it->path().filename().string();
        bool const work = name.ends_with(".verified") || name.starts_with("download_") || name.ends_with(".partial")
            || name.ends_with(".tmp") || name.find(".tmp-") != std::string::npos || name.starts_with("export_")
            || name.starts_with("connector-preview_") || name.starts_with("connector-configuration_");
        if (work)
            found.push_back(it->path().string());
    }
    return found;
}

} // namespace write_step_kills
