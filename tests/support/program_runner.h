// Runs one of the built programs as a child process, feeding standard input and collecting both
// output streams, with a deadline so a hung child fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct ProgramRun {
    int exit_code = -1; // -1 when killed at the deadline or by a signal
    bool timed_out = false;
    std::string out = {};
    std::string err = {};
    long max_rss_kib = 0; // the child's peak resident size (its own waited children included)
};

struct ProgramOptions {
    std::string input = {};
    std::map<std::string, std::string> env = {}; // added to (or replacing in) the test's environment
    std::vector<std::string> unset_env = {};
    std::chrono::milliseconds deadline{30'000};
};

ProgramRun run_program(std::vector<std::string> const& argv, ProgramOptions const& options = {});

// The test's environment with `env` added or replacing and `unset` removed, as NAME=VALUE texts.
std::vector<std::string> environment_with(std::map<std::string, std::string> const& env,
                                          std::vector<std::string> const& unset = {});

// Path of a program in the build tree: build_path("tools/kelvo-invoke").
std::string build_path(std::string const& relative);

// Splits output into its non-empty lines.
std::vector<std::string> lines_of(std::string const& text);

} // namespace test_support
