// The real kelvo-invoke answering many commands at once while each writes to standard error from a worker: every
// answer comes once, on a line of its own, and no standard error line runs past its bound.
#include "logging/stderr_line.h"
#include "logging/truncate.h"
#include "support/json.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(KelvoInvokeLines, OverlayCallsSentTogetherGetOneAnswerALineAndBoundedDiagnostics)
{
    constexpr int CALLS = 200;
    // A display id longer than a standard error line may be, which the overlay's diagnostic repeats.
    std::string const display_id(64 * 1024, 'd');
    std::string input;
    for (int call = 0; call < CALLS; ++call) {
        input += Json { { "cmd", "set_cua_takeover_overlay" }, { "args", { { "enabled", true }, { "displayId", display_id } } } }
                     .dump();
        input += '\n';
    }
    test_support::TempDir home;
    auto const run = test_support::run_program({ test_support::build_path("tools/kelvo-invoke") },
        { .input = input, .env = { { "HOME", home.path().string() }, { "KELVO_DISABLE_GATEWAY_RUNTIME", "1" } },
            .unset_env = { "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" } });
    ASSERT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);

    std::multiset<std::uint64_t> answered;
    for (auto const& line : test_support::lines_of(run.out)) {
        Json const value = Json::parse(line, nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << "one JSON value a line: " << line.substr(0, 200);
        if (value.contains("id"))
            answered.insert(value["id"].get<std::uint64_t>());
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(CALLS)) << "no answer missing or doubled";
    for (std::uint64_t id = 1; id <= CALLS; ++id)
        EXPECT_EQ(answered.count(id), 1u) << id;

    std::size_t const longest = logging::MAX_STDERR_LINE_BYTES + logging::TRUNCATION_MARK.size();
    for (auto const& line : test_support::lines_of(run.err))
        EXPECT_LE(line.size(), longest) << line.substr(0, 200);
}

} // namespace
