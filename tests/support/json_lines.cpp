#include "support/json_lines.h"

#include <gtest/gtest.h>

#include <fstream>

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

InvokeAnswers run_kelvo_invoke(std::vector<nlohmann::json> const& calls, ProgramOptions options)
{
    for (auto const& call : calls)
        options.input += call.dump() + "\n";
    auto const run = run_program({build_path("tools/kelvo-invoke")}, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    InvokeAnswers result{.answers = std::vector<nlohmann::json>(calls.size()),
                         .lines = std::vector<std::string>(calls.size()),
                         .err = run.err};
    for (auto const& line : lines_of(run.out)) {
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_object() || !value.contains("id"))
            continue; // events
        auto const index = value["id"].get<std::size_t>() - 1;
        if (index >= calls.size()) {
            ADD_FAILURE() << "an answer to no call: " << line;
            continue;
        }
        value.erase("id");
        result.answers[index] = std::move(value);
        result.lines[index] = line;
    }
    return result;
}

LogRecords read_log_records(std::filesystem::path const& home)
{
    LogRecords logs;
    std::error_code error;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(home, error)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);) {
            logs.text += line + "\n";
            if (auto value = nlohmann::json::parse(line, nullptr, false); value.is_object())
                logs.records.push_back(std::move(value));
        }
    }
    return logs;
}

} // namespace test_support
