// Desktop-action journeys: the real `actuator` types a marker text into a virtual X display (xvfb-run), and
// again where no display can be opened, with verbose logging on both times. The typed text goes to the display
// and nowhere else: not into the result line, standard error, or any file under HOME.
#include "security/leak_corpus.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>

using leak_corpus::Alphabet;
using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

TEST(DesktopActionLeaks, TypedTextReachesOnlyTheDisplay)
{
    Corpus corpus;
    auto const typed = corpus.plant(MarkerKind::TypedText, Alphabet::Text).value;
    gateway_test::TempDir home("leak-actuator");
    auto const request = json{{"action", "type"}, {"params", {{"text", typed}}}}.dump() + "\n";
    std::map<std::string, std::string> const env{{"HOME", home.path().string()},
                                                 {"TMPDIR", home.path().string()},
                                                 {"KELVO_CUA_VERBOSE_LOG", "1"},
                                                 {"KELVO_DEBUG", "1"}};
    struct Row {
        char const* name;
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        bool succeeds;
    };
    auto const actuator = test_support::build_path("actuator");
    Row const rows[] = {
        {"on a display", {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 640x480x24", actuator}, {}, true},
        {"without a display", {actuator}, {{"DISPLAY", ":99999"}}, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto run_env = env;
        run_env.insert(row.env.begin(), row.env.end());
        auto const run = test_support::run_program(row.argv, {.input = request, .env = run_env});
        ASSERT_FALSE(run.timed_out);
        auto const result = json::parse(test_support::lines_of(run.out).at(0), nullptr, false);
        EXPECT_EQ(result.value("ok", !row.succeeds), row.succeeds) << run.out << run.err;
        corpus.scan_bytes(std::string("actuator result ") + row.name, run.out);
        corpus.scan_bytes(std::string("actuator stderr ") + row.name, run.err);
    }
    corpus.scan_tree(home.path(), "HOME");
    leak_corpus::expect_no_leak(corpus, {});
}

} // namespace
