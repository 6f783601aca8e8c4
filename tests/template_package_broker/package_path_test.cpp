/*
 * Checks how raw names and file system paths become package paths, mostly by running tables of
 * input and expected result. In the rows an empty optional stands for the outcome that needs no
 * text of its own. Comparisons take the whole std::expected, so a refusal with a different error
 * text fails too. The first four tests create nothing on disk, while the last builds real folders,
 * files and links, because its outcome depends on what stands at the path. Its later steps share
 * one folder and rely on their order.
 */
#include "template_package_broker/package/package_path.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace paths = template_package_broker::package::package_path;

constexpr auto PATH_INVALID = "template.package.path_invalid";

// Builds a path of known depth: components(3) gives "d0/d1/d2", and components(2, "x/y") gives
// "x/y/d0/d1". The count covers only the added parts, so a head's own components come on top of
// it.
std::string components(std::size_t count, std::string const& head = "")
{
    std::string path = head;
    for (std::size_t i = 0; i < count; ++i)
        path += (path.empty() ? "" : "/") + std::string("d") + std::to_string(i);
    return path;
}

// Trailing slashes go and decomposed letters are composed, while leading dots and spaces stay.
// Device names are refused in either letter case and judged by the part before the first dot, so
// aux.tar.gz fails but x.con, COM0 and COM10 pass.
TEST(EntryPath, NormalisesPortableNamesAndRefusesWhatWindowsCannotHold)
{
    struct Row {
        std::string raw;
        std::optional<std::string> path; // nothing: "template.package.path_invalid"
    };
    // The NUL row passes its length, since a string built from the bare literal would end at "a".
    // The U+0085 row splits its literal because a b right after \x85 would be read as part of the
    // hex escape. The last two rows use superscript digits, which count like 1 and 3.
    Row const rows[] = {
        { "a/b/", "a/b" },
        { "a/b//", "a/b" },
        { "attachments/", "attachments" },
        { ".hidden/x", ".hidden/x" },
        { " lead/x", " lead/x" },
        { "a/.b", "a/.b" },
        { "e\xCC\x81.md", "\xC3\xA9.md" }, // decomposed comes back composed
        { "COM0", "COM0" },
        { "COM10", "COM10" },
        { "CONSOLE", "CONSOLE" },
        { "x.con", "x.con" },
        { "conx", "conx" },
        { "\xE6\xA8\xA1\xE6\x9D\xBF/\xE8\xAF\xB4\xE6\x98\x8E.md",
            "\xE6\xA8\xA1\xE6\x9D\xBF/\xE8\xAF\xB4\xE6\x98\x8E.md" },
        { "", std::nullopt },
        { "/", std::nullopt },
        { "//", std::nullopt },
        { "/a", std::nullopt },
        { "\\a", std::nullopt },
        { "a\\b", std::nullopt },
        { "C:/a", std::nullopt },
        { "a?", std::nullopt },
        { "a*b", std::nullopt },
        { "a<b", std::nullopt },
        { "a>b", std::nullopt },
        { "a|b", std::nullopt },
        { "a\"b", std::nullopt },
        { "a\tb", std::nullopt },
        { std::string("a\0b", 3), std::nullopt },
        { "a\x7F", std::nullopt },
        { "a\xC2\x85" "b", std::nullopt }, // U+0085
        { "a\xC2\x9F", std::nullopt },     // U+009F
        { "a\xFF", std::nullopt },         // not UTF-8
        { "a//b", std::nullopt },
        { "a/./b", std::nullopt },
        { "a/../b", std::nullopt },
        { "..", std::nullopt },
        { "a./b", std::nullopt },
        { "a/b ", std::nullopt },
        { "con", std::nullopt },
        { "Con.txt", std::nullopt },
        { "aux.tar.gz", std::nullopt },
        { "dir/NUL", std::nullopt },
        { "COM1", std::nullopt },
        { "lpt9.log", std::nullopt },
        { "COM\xC2\xB9.txt", std::nullopt },
        { "lpt\xC2\xB3", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.raw));
        auto const path = paths::normalize_entry_path(row.raw);
        if (row.path) {
            EXPECT_EQ(path, *row.path);
        } else {
            EXPECT_EQ(path, std::unexpected(std::string(PATH_INVALID)));
        }
    }
    EXPECT_EQ(paths::normalize_entry_path(components(16), 16), components(16));
    EXPECT_EQ(paths::normalize_entry_path(components(17), 16), std::unexpected(std::string(PATH_INVALID)))
        << "a component count over the maximum is a plain path error";
}

// The discount drops two leading components for paths below a skill folder. skill_root plus 16
// parts has 18 components, counts as 16 and passes a limit of 16; with 17 parts the error reports
// 17, not 19, and sets skill to true.
TEST(PackagePath, BoundsTheDepthWithTheSkillFolderDiscount)
{
    auto const depth_error = [](std::size_t actual, std::size_t limit, std::string const& path, bool skill) {
        return "template.package.path_depth_exceeded:{\"actual\":" + std::to_string(actual) + ",\"limit\":"
            + std::to_string(limit) + ",\"path\":\"" + path + "\",\"skill\":" + (skill ? "true" : "false") + "}";
    };
    std::string const skill_root = "dependencies/dep_skill_a";
    struct Row {
        std::string raw;
        std::uint64_t limit;
        std::optional<std::string> error; // nothing: accepted unchanged
    };
    // The skill folder itself earns no discount: alone it is 2 deep and fails a limit of 1, while
    // a file directly below it counts as 1 and passes. An id that is empty, starts with a hyphen
    // or has 129 characters gets the plain count; 128 characters still qualify.
    Row const rows[] = {
        { "a/b/c", 2, depth_error(3, 2, "a/b/c", false) },
        { "a/b/c", 3, std::nullopt },
        { components(16), 16, std::nullopt },
        { components(17), 16, depth_error(17, 16, components(17), false) },
        { components(16, skill_root), 16, std::nullopt },
        { components(17, skill_root), 16, depth_error(17, 16, components(17, skill_root), true) },
        { "dependencies/dep_skill_a", 1, depth_error(2, 1, "dependencies/dep_skill_a", false) },
        { "dependencies/dep_skill_/x", 2, depth_error(3, 2, "dependencies/dep_skill_/x", false) },
        { "dependencies/dep_skill_-a/x", 2, depth_error(3, 2, "dependencies/dep_skill_-a/x", false) },
        { "Dependencies/dep_skill_a/x", 2, depth_error(3, 2, "Dependencies/dep_skill_a/x", false) },
        { "dependencies/dep_skill_a/x", 1, std::nullopt },
        { "dependencies/dep_skill_" + std::string(128, 'z') + "/x", 1, std::nullopt },
        { "dependencies/dep_skill_" + std::string(129, 'z') + "/x", 2,
            depth_error(3, 2, "dependencies/dep_skill_" + std::string(129, 'z') + "/x", false) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.raw);
        auto const path = paths::normalize_package_path(row.raw, row.limit);
        if (row.error) {
            EXPECT_EQ(path, std::unexpected(*row.error));
        } else {
            EXPECT_EQ(path, row.raw);
        }
    }
    EXPECT_EQ(paths::normalize_package_path("\xC3\xA9/b/c", 2),
        std::unexpected(depth_error(3, 2, "\xC3\xA9/b/c", false))) << "the path in the details is UTF-8, not escaped";
}

// Matching goes by component: /t/rootless/a begins with the root's text but is not below it.
// Doubled separators and single dots vanish, whereas a parent step is refused even when it leads
// back inside. The root itself is an error, not an empty path.
TEST(RelativePackagePath, TakesTheComponentsBelowTheRoot)
{
    std::filesystem::path const root = "/t/root";
    struct Row {
        std::filesystem::path path;
        std::optional<std::string> relative; // nothing: "template.package.path_invalid"
    };
    Row const rows[] = {
        { "/t/root/attachments/a.png", "attachments/a.png" },
        { "/t/root//attachments/./a.png", "attachments/a.png" },
        { "/t/root/e\xCC\x81", "\xC3\xA9" },
        { "/t/root", std::nullopt },
        { "/t/rootless/a", std::nullopt },
        { "/t/other/a", std::nullopt },
        { "/t/root/../root/a", std::nullopt },
        { "/t/root/a\xFF", std::nullopt },
        { "/t/root/con", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path.native());
        auto const relative = paths::relative_package_path(root, row.path);
        if (row.relative) {
            EXPECT_EQ(relative, *row.relative);
        } else {
            EXPECT_EQ(relative, std::unexpected(std::string(PATH_INVALID)));
        }
    }
    // Too much depth keeps its own error instead of the plain path error, and the limit of 16
    // applies without the caller passing one.
    auto const deep = paths::relative_package_path(root, root / components(17));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().starts_with("template.package.path_depth_exceeded:{\"actual\":17,\"limit\":16,"));
}

// Folder names match by first component, with or without anything below, while file names match
// only as the whole path. A leading slash, dot or parent step is not stripped first.
TEST(PortableTemplateEntry, AdmitsTheFourFilesAndTheTwoFolders)
{
    struct Row {
        std::filesystem::path path;
        bool portable;
    };
    Row const rows[] = {
        { "attachments", true },
        { "attachments/a/b.png", true },
        { "dependencies/dep_skill_x/SKILL.md", true },
        { "TEMPLATE.md", true },
        { "WORKFLOW.md", true },
        { "manifest.json", true },
        { "template-dependencies.json", true },
        { "TEMPLATE.md/x", false },
        { "template.md", false },
        { "notes.txt", false },
        { "Attachments/a", false },
        { "", false },
        { "/attachments", false },
        { "./attachments", false },
        { "../attachments", false },
        { "\xFF/x", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path.native());
        EXPECT_EQ(paths::is_portable_template_entry(row.path), row.portable);
    }
}

// Two codes separate the causes: a bad candidate gives path_invalid, and a template folder that is
// a file or a link gives install_conflict. A candidate or folder that does not exist yet passes.
TEST(FixedTemplatePath, NamesOneOfTheAllowedFilesOfARealOrMissingFolder)
{
    constexpr std::array<std::string_view, 2> ALLOWED = { "TEMPLATE.md", "WORKFLOW.md" };
    struct Row {
        char const* name;
        std::function<void(std::filesystem::path const& dir)> make;
        std::string candidate; // below the template folder
        std::optional<std::string> error;
    };
    auto const nothing = [](std::filesystem::path const&) {};
    Row const rows[] = {
        { "missing_file_passes", nothing, "TEMPLATE.md", std::nullopt },
        { "regular_file_passes", [](auto const& dir) { std::ofstream(dir / "WORKFLOW.md") << "x"; }, "WORKFLOW.md",
            std::nullopt },
        { "other_name", nothing, "notes.md", PATH_INVALID },
        { "letter_case_matters", nothing, "template.md", PATH_INVALID },
        { "nested_name", nothing, "sub/TEMPLATE.md", PATH_INVALID },
        { "candidate_is_a_folder", [](auto const& dir) { std::filesystem::create_directory(dir / "TEMPLATE.md"); },
            "TEMPLATE.md", PATH_INVALID },
        { "candidate_is_a_link",
            [](auto const& dir) {
                std::ofstream(dir / "real.md") << "x";
                std::filesystem::create_symlink(dir / "real.md", dir / "TEMPLATE.md");
            },
            "TEMPLATE.md", PATH_INVALID },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::TempDir dir("kelvo-fixed");
        // Has to run before the check, since the same name passes while absent and fails as a
        // folder or a link.
        row.make(dir.path());
        auto const checked = paths::validate_fixed_template_path(dir.path(), dir / row.candidate, ALLOWED);
        if (row.error) {
            EXPECT_EQ(checked, std::unexpected(*row.error));
        } else {
            // gtest evaluates the streamed message only when the check fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(checked) << checked.error();
        }
    }

    test_support::TempDir dir("kelvo-fixed");
    // Either separator names the same file; a name that only spells its way back into the folder does not.
    auto const text = dir.path().string();
    std::filesystem::create_directory(dir / "alpha");
    for (auto const* inside : { "/alpha\\TEMPLATE.md", "\\alpha\\\\WORKFLOW.md" }) {
        auto const checked = paths::validate_fixed_template_path(dir / "alpha", text + inside, ALLOWED);
        EXPECT_TRUE(checked) << inside << ": " << checked.error();
    }
    // Must come after the loop above: from here on WORKFLOW.md is a folder, and the name accepted
    // there is refused.
    std::filesystem::create_directory(dir / "alpha" / "WORKFLOW.md");
    for (auto const* outside : { "/alpha\\sub\\..\\TEMPLATE.md", "/alpha\\WORKFLOW.md", "/beta\\TEMPLATE.md",
             "/alpha\\template.md", "/alpha\\TEMPLATE.md\\" }) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(paths::validate_fixed_template_path(dir / "alpha", text + outside, ALLOWED),
            std::unexpected(std::string(PATH_INVALID)));
    }
    // A relative candidate is not resolved against the folder, even when its first part matches
    // the folder's name.
    EXPECT_EQ(paths::validate_fixed_template_path(dir / "alpha", "alpha\\TEMPLATE.md", ALLOWED),
        std::unexpected(std::string(PATH_INVALID)));
    auto const conflict = std::unexpected(std::string("template.package.install_conflict"));
    EXPECT_TRUE(paths::validate_fixed_template_path(dir / "absent", dir / "absent" / "TEMPLATE.md", ALLOWED));
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(paths::validate_fixed_template_path(dir / "file", dir / "file" / "TEMPLATE.md", ALLOWED), conflict);
    std::filesystem::create_directory(dir / "real");
    // The link leads to a real folder that would pass by itself, so the conflict comes from the
    // link.
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_EQ(paths::validate_fixed_template_path(dir / "linked", dir / "linked" / "TEMPLATE.md", ALLOWED), conflict);
    // The caller supplies the permitted names, so one outside ALLOWED passes when its own list
    // holds it.
    constexpr std::array<std::string_view, 1> MARKER = { ".template-authoring-transaction.json" };
    EXPECT_TRUE(paths::validate_fixed_template_path(dir / "real", dir / "real" / MARKER[0], MARKER));
}

} // namespace
