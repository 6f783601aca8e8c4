// Runs the global API scripts and the stand-in interface in Node.js against a fake shell.
#include "core/context/global_api_scripts.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The module that the page loads: the script of index.html whose type is "module" (its imports come along).
fs::path stand_in_module()
{
    fs::path const web = fs::path(KELVO_SOURCE_DIR) / "web";
    std::ifstream in(web / "index.html");
    std::string const page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view constexpr MARKER = R"(<script type="module" src="./)";
    std::size_t const at = page.find(MARKER);
    if (at == std::string::npos)
        return {};
    std::size_t const start = at + MARKER.size();
    std::size_t const end = page.find('"', start);
    return end == std::string::npos ? fs::path {} : web / page.substr(start, end - start);
}

// Node.js from the PATH, as the fakes of the other tests find it.
std::string node_binary()
{
    char const* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin";
    while (!rest.empty()) {
        std::size_t const colon = rest.find(':');
        fs::path const candidate = fs::path(rest.substr(0, colon)) / "node";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        rest = colon == std::string_view::npos ? std::string_view {} : rest.substr(colon + 1);
    }
    return {};
}

TEST(GlobalApiScripts, DriveTheShellAndCarryTheStandInInterface)
{
    std::string folder = (fs::temp_directory_path() / "kelvo-global-api-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    auto const scripts = app_context::global_api_scripts();
    for (std::size_t i = 0; i < scripts.size(); ++i)
        std::ofstream(fs::path(folder) / (std::to_string(i) + ".js")) << scripts[i];

    fs::path const module = stand_in_module();
    ASSERT_FALSE(module.empty());
    std::string const node = node_binary();
    ASSERT_FALSE(node.empty()) << "Node.js is not on the PATH";
    auto const run = test_support::run_program({ node,
        (fs::path(KELVO_SOURCE_DIR) / "tests/core/context/global_api_harness.mjs").string(), folder, module.string() });
    fs::remove_all(folder);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok\n") << run.err;
}

} // namespace
