#include "support/json_lines.h"

#include <gtest/gtest.h>

namespace test_support {

std::vector<nlohmann::ordered_json> run_json_lines(std::string const& relative_program,
    std::vector<nlohmann::ordered_json> const& requests, ProgramOptions options)
{
    for (auto const& request : requests)
        options.input += request.dump() + "\n";
    auto const run = run_program({ build_path(relative_program) }, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<nlohmann::ordered_json> answers;
    for (auto const& line : lines_of(run.out))
        answers.push_back(nlohmann::ordered_json::parse(line));
    EXPECT_EQ(answers.size(), requests.size()) << run.out;
    answers.resize(requests.size());
    return answers;
}

} // namespace test_support
