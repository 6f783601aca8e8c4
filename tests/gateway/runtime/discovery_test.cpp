// Where Node.js, the Gateway script and the bundled skills are looked for, and when the runtime is switched off.
#include "gateway/runtime/discovery.h"

#include "gateway_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace gateway_runtime;
using gateway_test::TempDir;
using gateway_test::write_file;
namespace fs = std::filesystem;

namespace {

// Stands in for the environment, the program lookup and the known paths, so results do not depend
// on the variables or PATH of the test machine. A test changes the fields and calls build again to
// see the effect.
struct FakeSources {
    // The transparent comparison lets the lookup in build search by string_view without creating a
    // string.
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> found_node;
    // Set the paths here, but not env or find_program, which build overwrites in its copy.
    DiscoverySources sources;

    DiscoverySources build()
    {
        auto copy = sources;
        // Captures the map by value, so sources that were already built keep their variables when
        // the test edits env afterwards. An absent name gives nullopt, which differs from a
        // variable set to an empty string.
        copy.env = [vars = env](std::string_view name) -> std::optional<std::string> {
            auto found = vars.find(name);
            if (found == vars.end())
                return std::nullopt;
            return found->second;
        };
        // Ignores the name it is asked for and gives the same answer for any program.
        copy.find_program = [found = found_node](std::string_view) { return found; };
        return copy;
    }
};

std::vector<std::string> candidates_of(FakeSources& fake) { return node_binary_candidates(fake.build()); }

// Returns -1 for a missing entry, which is below any real index. An EXPECT_GT on two positions
// therefore also proves that its left entry is in the list.
std::ptrdiff_t position(std::vector<std::string> const& list, std::string const& text)
{
    auto found = std::find(list.begin(), list.end(), text);
    return found == list.end() ? -1 : found - list.begin();
}

// A Node.js install in `root`: bin/node, and npm beside it when asked.
std::string make_node_install(fs::path const& root, bool with_npm)
{
    write_file(root / "bin" / "node", "");
    // The npm script sits under lib in the install root, one level above bin, where
    // node_binary_has_npm looks for it.
    if (with_npm)
        write_file(root / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
    return (root / "bin" / "node").string();
}

} // namespace

TEST(GatewayRuntimeDisabled, OnlyExactlyOneOrTrueInAnyCase)
{
    struct Row {
        std::optional<std::string> value;
        bool disabled;
    };
    // The value is compared without trimming, so "true " and " 1" leave the runtime on. This
    // differs from the path variables below, whose surrounding blanks are removed.
    for (auto const& row : std::vector<Row>{{"1", true},       {"true", true},   {"TRUE", true}, {"tRuE", true},
                                            {"true ", false},  {" 1", false},    {"yes", false}, {"0", false},
                                            {"", false},       {"false", false}, {std::nullopt, false}}) {
        SCOPED_TRACE(row.value.value_or("<unset>"));
        FakeSources fake;
        // An unset row must leave the name out of the map, since storing an empty string would
        // repeat the "" row.
        if (row.value)
            fake.env["KELVO_DISABLE_GATEWAY_RUNTIME"] = *row.value;
        EXPECT_EQ(gateway_runtime_disabled(fake.build()), row.disabled);
    }
}

TEST(NodeBinaryCandidates, ExplicitBinariesComeFirstTrimmedAndWithoutRepetitions)
{
    FakeSources fake;
    // The blanks and the tab around the path must be gone in the resulting candidate.
    fake.env["KELVO_NODE_BINARY"] = "  /opt/a/node \t";
    fake.env["NODE_BINARY"] = "/opt/b/node";
    auto list = candidates_of(fake);
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0], "/opt/a/node");
    EXPECT_EQ(list[1], "/opt/b/node");
    EXPECT_EQ(std::count(list.begin(), list.end(), "node"), 1);
    // A set drops duplicates, so equal sizes mean that no candidate appears twice anywhere in the
    // list.
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size());

    // Nothing is left after trimming, so the variable counts as unset and NODE_BINARY moves up to
    // the first place.
    fake.env["KELVO_NODE_BINARY"] = " \t ";
    fake.env["NODE_BINARY"] = "/opt/b/node";
    list = candidates_of(fake);
    EXPECT_EQ(list[0], "/opt/b/node");

    fake.env["KELVO_NODE_BINARY"] = "/opt/same/node";
    fake.env["NODE_BINARY"] = "/opt/same/node";
    list = candidates_of(fake);
    EXPECT_EQ(std::count(list.begin(), list.end(), "/opt/same/node"), 1);
}

TEST(NodeBinaryCandidates, RuntimeFoldersFollowTheExplicitBinaries)
{
    FakeSources fake;
    fake.env["NODE_BINARY"] = "/opt/b/node";
    fake.env["KELVO_RUNTIME_DIR"] = "/rt";
    fake.env["KELVO_NODE_RUNTIME_DIR"] = "/nrt";
    fake.sources.executable_path = "/app/bin/kelvo";
    fake.sources.current_dir = "/work/project";
    auto list = candidates_of(fake);
    // The order is the explicit binary, the two runtime folder variables, the folders around the
    // executable, then the working folder and its parents up to the root, and last the bare name.
    // KELVO_RUNTIME_DIR gets node/bin/node appended, while KELVO_NODE_RUNTIME_DIR gets just
    // bin/node. None of these paths is created by the test, so a candidate does not have to exist
    // to be listed.
    std::vector<std::string> const expected_start = {
        "/opt/b/node",
        "/rt/node/bin/node",
        "/nrt/bin/node",
        "/app/bin/runtime/node/bin/node",
        "/app/bin/_up_/runtime/node/bin/node",
        "/app/Resources/runtime/node/bin/node",
        "/app/Resources/_up_/runtime/node/bin/node",
        "/work/project/runtime/node/bin/node",
        "/work/project/desktop/runtime/node/bin/node",
        "/work/runtime/node/bin/node",
        "/work/desktop/runtime/node/bin/node",
        "/runtime/node/bin/node",
        "/desktop/runtime/node/bin/node",
        "node",
    };
    // Further candidates may follow, so only the start is compared. The size check keeps the
    // iterator range below valid.
    ASSERT_GE(list.size(), expected_start.size());
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + expected_start.size()), expected_start);
}

TEST(NodeBinaryCandidates, WorkingFolderAncestorsStopAtEightFolders)
{
    FakeSources fake;
    fake.sources.current_dir = "/a/b/c/d/e/f/g/h/i/j";
    auto list = candidates_of(fake);
    // The working folder itself counts as the first of the eight. From j upwards the walk takes j,
    // i, h, g, f, e, d and c, so /a/b/c is the eighth and /a/b would be the ninth.
    EXPECT_NE(position(list, "/a/b/c/runtime/node/bin/node"), -1);
    EXPECT_EQ(position(list, "/a/b/runtime/node/bin/node"), -1);
}

TEST(NodeBinaryCandidates, PathLookupDecidesWhereTheBareNameGoes)
{
    TempDir temp;
    // These installs have to exist on disk, because the ranking depends on whether a binary exists
    // and whether npm belongs to it.
    auto const with_npm = make_node_install(temp / "with", true);
    auto const without_npm = make_node_install(temp / "without", false);
    {
        SCOPED_TRACE("found with npm: the path and the bare name, in the preferred half");
        FakeSources fake;
        fake.found_node = with_npm;
        auto list = candidates_of(fake);
        ASSERT_EQ(position(list, with_npm), 0);
        EXPECT_EQ(list[1], "node");
    }
    {
        SCOPED_TRACE("found without npm: the path among the fallbacks, the bare name only at the very end");
        FakeSources fake;
        fake.found_node = without_npm;
        fake.env["KELVO_NODE_BINARY"] = "/does/not/exist/node";
        auto list = candidates_of(fake);
        EXPECT_EQ(list[0], "/does/not/exist/node"); // a configured path that does not exist keeps its place
        // The Volta path serves as the mark for the preferred half, and the install without npm
        // has to come after it.
        EXPECT_GT(position(list, without_npm), position(list, "/.volta/bin/node"));
        EXPECT_EQ(list.back(), "node");
        EXPECT_EQ(std::count(list.begin(), list.end(), "node"), 1);
    }
    {
        SCOPED_TRACE("nothing found: the bare name keeps its place");
        FakeSources fake;
        // Even an explicitly configured binary is demoted when it exists without npm. That leaves
        // the bare name first, since no other explicit path or folder is set.
        fake.env["KELVO_NODE_BINARY"] = without_npm;
        auto list = candidates_of(fake);
        EXPECT_EQ(list[0], "node");
        // An existing Node.js without npm is a fallback, after every preferred candidate.
        EXPECT_GT(position(list, without_npm), position(list, "/.volta/bin/node"));
    }
}

TEST(NodeBinaryHasNpm, LooksBesideTheBinaryAndAboveItsBinFolder)
{
    TempDir temp;
    write_file(temp / "a" / "bin" / "node", "");
    write_file(temp / "a" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
    // The npm folder lies directly above BIN, without lib, and the upper-case spelling must still
    // count as the bin folder.
    write_file(temp / "b" / "BIN" / "node", "");
    write_file(temp / "b" / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
    write_file(temp / "c" / "node", "");
    // Here npm is a plain file next to node, which is enough without a node_modules folder.
    write_file(temp / "c" / "npm", "");
    write_file(temp / "d" / "bin" / "node", "");
    write_file(temp / "d" / "bin" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
    EXPECT_TRUE(node_binary_has_npm(temp / "a" / "bin" / "node"));
    EXPECT_TRUE(node_binary_has_npm(temp / "b" / "BIN" / "node"));
    EXPECT_TRUE(node_binary_has_npm(temp / "c" / "node"));
    EXPECT_FALSE(node_binary_has_npm(temp / "d" / "bin" / "node")); // npm under bin/, not beside the install
    // A bare name has no folder to search, so the answer is false even if PATH would find such a
    // program.
    EXPECT_FALSE(node_binary_has_npm("node"));
}

// Files are added from the lowest priority to the highest and the earlier ones stay in place, so
// each new result shows that its location is searched before the previous ones. Keep that order
// when adding a location.
TEST(FindGatewayStdioPath, TakesTheFirstExistingFileInSearchOrder)
{
    TempDir temp;
    auto const exe = temp / "app" / "bin" / "kelvo";
    auto const cwd = temp / "work" / "deep";
    fs::create_directories(cwd);
    FakeSources fake;
    fake.sources.executable_path = exe;
    fake.sources.current_dir = cwd;

    EXPECT_EQ(find_gateway_stdio_path(fake.build()), std::nullopt);

    // Lies in the parent of the working folder, so it is found by walking upwards from deep.
    write_file(temp / "work" / "gateway" / "stdio.js", "");
    EXPECT_EQ(find_gateway_stdio_path(fake.build()), temp / "work" / "gateway" / "stdio.js");

    // The executable is in app/bin, and Resources is looked for beside that bin folder. This beats
    // the working folder.
    write_file(temp / "app" / "Resources" / "packages" / "gateway" / "src" / "stdio.js", "");
    EXPECT_EQ(find_gateway_stdio_path(fake.build()), temp / "app" / "Resources" / "packages" / "gateway" / "src" / "stdio.js");

    write_file(temp / "res" / "_up_" / "gateway" / "stdio.js", "");
    // An explicit resource folder comes before the places derived from the executable, and its
    // _up_ subfolder is searched too.
    fake.sources.resource_dir = temp / "res";
    EXPECT_EQ(find_gateway_stdio_path(fake.build()), temp / "res" / "_up_" / "gateway" / "stdio.js");

    // An override that names no file is skipped; one that does wins; a folder is not a script.
    fake.env["KELVO_GATEWAY_STDIO_PATH"] = (temp / "missing.js").string();
    EXPECT_EQ(find_gateway_stdio_path(fake.build()), temp / "res" / "_up_" / "gateway" / "stdio.js");
    fs::create_directories(temp / "folder.js");
    fake.env["KELVO_GATEWAY_STDIO_PATH"] = (temp / "folder.js").string();
    EXPECT_EQ(find_gateway_stdio_path(fake.build()), temp / "res" / "_up_" / "gateway" / "stdio.js");
    write_file(temp / "mine.js", "");
    // Surrounding blanks are trimmed before the path is tested, otherwise no such file would be
    // found.
    fake.env["KELVO_GATEWAY_STDIO_PATH"] = "  " + (temp / "mine.js").string() + " ";
    EXPECT_EQ(find_gateway_stdio_path(fake.build()), temp / "mine.js");
}

TEST(FindGatewayStdioPath, WorkingFolderAtTheRootSearchesOnlyTheRoot)
{
    FakeSources fake;
    // In std::filesystem the parent of "/" is "/" again, so a walk that waited for an empty path
    // would not end.
    fake.sources.current_dir = "/";
    // Nothing to find at the root of a test machine; the search ends without walking further.
    EXPECT_EQ(find_gateway_stdio_path(fake.build()), std::nullopt);
}

TEST(FindBundledSkillsRoot, NeedsAReadmeFileOrADocumentSkillsFolder)
{
    TempDir temp;
    FakeSources fake;
    // The executable sits directly in app, so its Resources folder is expected next to app, at the
    // top of the temporary folder.
    fake.sources.executable_path = temp / "app" / "kelvo";
    fake.sources.current_dir = temp / "work";
    fs::create_directories(temp / "app" / "runtime" / "bundled-skills");             // neither: skipped
    fs::create_directories(temp / "app" / "_up_" / "runtime" / "bundled-skills" / "README.md"); // a folder, not a file
    // The bundled-skills folders exist, but neither has a valid marker. A README.md that is a
    // folder does not count, and the search must go on past both.
    EXPECT_EQ(find_bundled_skills_root(fake.build()), std::nullopt);

    // The document-skills folder alone is a sufficient marker, without a README.md.
    fs::create_directories(temp / "work" / "desktop" / "runtime" / "bundled-skills" / "document-skills");
    EXPECT_EQ(find_bundled_skills_root(fake.build()), temp / "work" / "desktop" / "runtime" / "bundled-skills");

    // This location belongs to the executable and is searched before the working folder, so it
    // wins although the previous match still exists. The result is the folder that holds the
    // marker, not the marker itself.
    write_file(temp / "Resources" / "runtime" / "bundled-skills" / "README.md", "skills");
    EXPECT_EQ(find_bundled_skills_root(fake.build()), temp / "Resources" / "runtime" / "bundled-skills");
}
