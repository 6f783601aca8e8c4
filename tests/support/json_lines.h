// Runs a built tool that answers one JSON line per request line, and hands back the answers in order.
#pragma once

#include "support/program_runner.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace test_support {

// Each request is written as one line; each answer line is parsed keeping its key order. A failed run or a
// count of answers other than the count of requests fails the calling test.
std::vector<nlohmann::ordered_json> run_json_lines(std::string const& relative_program,
    std::vector<nlohmann::ordered_json> const& requests, ProgramOptions options = {});

} // namespace test_support
