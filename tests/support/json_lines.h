// Runs a built tool that answers one JSON line per request line, and hands back the answers in order.
#pragma once

#include "support/program_runner.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Each request is written as one line; each answer line is parsed keeping its key order. A failed run or a
// count of answers other than the count of requests fails the calling test.
std::vector<nlohmann::ordered_json> run_json_lines(std::string const& relative_program,
    std::vector<nlohmann::ordered_json> const& requests, ProgramOptions options = {});

struct InvokeAnswers {
    std::vector<nlohmann::json> answers; // in the order of the calls, each without its "id"
    std::vector<std::string> lines;      // the answer lines as written, in the order of the calls
    std::string err;
};

// kelvo-invoke with one line per call (calls may run at once); its answers put back in the order of the calls.
// A failed run fails the calling test.
InvokeAnswers run_kelvo_invoke(std::vector<nlohmann::json> const& calls, ProgramOptions options = {});

struct LogRecords {
    std::vector<nlohmann::json> records; // every JSON record of every file
    std::string text;                    // every line, for looking for what must never be written
};

// The log files a program wrote under `home` (its HOME).
LogRecords read_log_records(std::filesystem::path const& home);

} // namespace test_support
