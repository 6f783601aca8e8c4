/*
 * Checks how lineage data is found, read and removed in the front matter of template text. Four
 * table-driven or step-by-step tests climb from line ranges of the retired-attachment key, through
 * the paths listed under it, to the joined set of a folder's two manifest files, and finish with
 * the stripping of lineage keys. The two path tests pass their results through one helper, so that
 * a list and an error code compare as plain strings. The tables share no state, while the folder
 * test reuses one directory and depends on its order of steps.
 */
#include "template_package_broker/installed/template_lineage.h"

#include "support/temp_dir.h"
#include "support/file_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace broker = template_package_broker;
using broker::FrontMatterLineRange;

// Turns either outcome into one comparable string: the bare error code, or the paths in brackets
// with a bar between them. The brackets keep an empty set, "[]", distinct from an error. Paths
// appear in the set's own iteration order, so the expected strings fix that order too.
std::string lineage_outcome(std::expected<broker::RetiredAttachmentSet, std::string> const& result)
{
    if (!result)
        return result.error();
    std::string joined;
    for (auto const& path : *result)
        joined += (joined.empty() ? "" : "|") + path;
    return "[" + joined + "]";
}

TEST(RetirementFrontmatterFields, FindsTopLevelKeyRanges)
{
    struct Row {
        char const* name;
        std::string text;
        // Zero-based line numbers with the end excluded; an empty vector means the key was not
        // found as a top-level field.
        std::vector<FrontMatterLineRange> ranges;
    };
    std::string const eight_lines = "---\ntitle: x\nlocal_retired_attachment_paths:\n  - attachments/a\n\n"
                                    "  # note\nnext: y\n---\nbody\n";
    // A leading byte-order mark does not shift the numbers. A repeated key yields one range per
    // occurrence, which leaves it to the reader of the paths to refuse duplicates.
    Row const rows[] = {
        { "block with blank and comment", eight_lines, { { 2, 6 } } },
        { "indented key", "---\ntitle: x\n local_retired_attachment_paths:\n  - a\n---\n", {} },
        { "no closing line", "---\nlocal_retired_attachment_paths: []\n", {} },
        { "byte-order mark", "\xEF\xBB\xBF" + eight_lines, { { 2, 6 } } },
        { "CRLF and trailing space before colon", "---\r\nlocal_retired_attachment_paths  : []\r\n---\r\n", { { 1, 2 } } },
        { "U+FEFF before the colon", "---\nlocal_retired_attachment_paths\xEF\xBB\xBF: []\n---\n", { { 1, 2 } } },
        { "runs to the closing line", "---\nlocal_retired_attachment_paths:\n\t- attachments/a\n---\n", { { 1, 3 } } },
        { "two occurrences", "---\nlocal_retired_attachment_paths: []\nlocal_retired_attachment_paths: []\n---\n",
            { { 1, 2 }, { 2, 3 } } },
        { "not front matter", "title\n---\nlocal_retired_attachment_paths: []\n---\n", {} },
        { "after the closing line", "---\n---\nlocal_retired_attachment_paths: []\n", {} },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(broker::retirement_frontmatter_fields(row.text), row.ranges);
    }
}

TEST(RetiredAttachmentPaths, ReadsInlineAndBlockListsUnderThePathRules)
{
    struct Row {
        char const* name;
        std::string value; // the text after the key
        std::string expected;
    };
    // "attachments" plus the sixteen letters a to p makes seventeen components, one over the
    // limit; the row ending in "o" has sixteen and passes.
    std::string const seventeen = "attachments/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p";
    // Two errors are kept apart: manifest_invalid when the list itself cannot be read,
    // path_invalid when a readable entry breaks the path rules. Those rules see the decoded text,
    // so the escaped U+0085 is refused although the array is well formed. A tab counts as level
    // with two spaces, whereas four spaces followed by two is uneven.
    Row const rows[] = {
        { "inline", R"( ["attachments/a", "attachments/b c"])", "[attachments/a|attachments/b c]" },
        { "inline empty", " []", "[]" },
        { "inline with a comment line", " [\"attachments/a\"]\n  # why", "[attachments/a]" },
        { "inline and items", " []\n  - attachments/a", "template.package.manifest_invalid" },
        { "inline not strings", " [1]", "template.package.manifest_invalid" },
        { "inline not an array", " attachments/a", "template.package.manifest_invalid" },
        { "neither", "", "template.package.manifest_invalid" },
        { "tab and two spaces", "\n\t- attachments/a\n  - attachments/b", "[attachments/a|attachments/b]" },
        { "uneven indentation", "\n    - attachments/a\n  - attachments/b", "template.package.manifest_invalid" },
        { "no space after hyphen", "\n  -attachments/a", "template.package.manifest_invalid" },
        { "empty item", "\n  -   ", "template.package.manifest_invalid" },
        { "single quoted", "\n  - 'attachments/it''s'", "[attachments/it's]" },
        { "lone single quote", "\n  - 'attachments/it's'", "template.package.manifest_invalid" },
        { "unclosed single quote", "\n  - 'attachments/a", "template.package.manifest_invalid" },
        { "double quoted", "\n  - \"attachments/\\u00e9\"", "[attachments/\xC3\xA9]" },
        { "bad double quoted", "\n  - \"attachments/a", "template.package.manifest_invalid" },
        { "colon and space", "\n  - attachments/a: b", "template.package.manifest_invalid" },
        { "trailing colon", "\n  - attachments/a:", "template.package.manifest_invalid" },
        { "colon inside", "\n  - attachments/a:b", "[attachments/a:b]" },
        { "trailing slash", "\n  - attachments/a/", "template.package.path_invalid" },
        { "dot dot", "\n  - attachments/../a", "template.package.path_invalid" },
        { "outside attachments", "\n  - notes/a", "template.package.path_invalid" },
        { "backslash", "\n  - attachments\\a", "template.package.path_invalid" },
        { "control character", " [\"attachments/a\\u0085\"]", "template.package.path_invalid" },
        { "sixteen components", "\n  - attachments/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o", "[attachments/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o]" },
        { "seventeen components", "\n  - " + seventeen, "template.package.path_invalid" },
        { "decomposed becomes composed", "\n  - attachments/e\xCC\x81", "[attachments/\xC3\xA9]" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The value follows the colon directly, so each row supplies its own leading space or line
        // break. The title after it shows that the list stops at the next key.
        auto const text = "---\nlocal_retired_attachment_paths:" + row.value + "\ntitle: t\n---\n";
        EXPECT_EQ(lineage_outcome(broker::retired_attachment_paths(text)), row.expected);
    }
    // Two occurrences are refused even when both lists are empty and would not conflict.
    EXPECT_EQ(lineage_outcome(broker::retired_attachment_paths(
                  "---\nlocal_retired_attachment_paths: []\nlocal_retired_attachment_paths: []\n---\n")),
        "template.package.manifest_invalid");
}

TEST(RetiredAttachmentSet, JoinsBothFilesAndRefusesUnreadableOnes)
{
    test_support::TempDir dir("kelvo-retired");
    // Neither manifest exists yet, and absent files count as empty lists rather than as failures.
    EXPECT_EQ(lineage_outcome(broker::retired_attachment_set(dir.path())), "[]");
    test_support::write_file(dir / "TEMPLATE.md", "---\nlocal_retired_attachment_paths: [\"attachments/a\"]\n---\n");
    test_support::write_file(dir / "WORKFLOW.md", "---\nlocal_retired_attachment_paths:\n  - attachments/b\n---\n");
    EXPECT_EQ(lineage_outcome(broker::retired_attachment_set(dir.path())), "[attachments/a|attachments/b]");

    // The byte FF cannot occur in UTF-8, so this file fails as a whole even though it has no
    // retired list.
    test_support::write_file(dir / "WORKFLOW.md", "---\ntitle: \xFF\n---\n");
    EXPECT_EQ(lineage_outcome(broker::retired_attachment_set(dir.path())), "template.package.stage_failed");
    std::filesystem::remove(dir / "WORKFLOW.md");
    // A directory under the manifest's name is present but unreadable, which must not pass for an
    // absent file. The regular file has to be removed first, or the name would be taken.
    std::filesystem::create_directory(dir / "WORKFLOW.md");
    EXPECT_EQ(lineage_outcome(broker::retired_attachment_set(dir.path())), "template.package.stage_failed");
    std::filesystem::remove(dir / "WORKFLOW.md");
    // The link leads to the valid TEMPLATE.md from above, so the refusal comes from the link
    // itself and not from the content behind it.
    std::filesystem::create_symlink(dir / "TEMPLATE.md", dir / "WORKFLOW.md");
    EXPECT_EQ(lineage_outcome(broker::retired_attachment_set(dir.path())), "template.package.symlink_forbidden");
}

TEST(StripTemplateLineage, RemovesLineageAndKeepsEveryOtherLineByteForByte)
{
    struct Row {
        char const* name;
        std::string text;
        std::string stripped;
    };
    // A removed key takes its indented lines with it, but a look-alike inside another key's block
    // scalar stays. The enterprise prefix counts only before an underscore or a capital, including
    // the non-ASCII É, so "enterprise" and "enterprisex" survive. Inside attachments the values
    // become null instead of the lines vanishing: "sha256: abc" with a deeper "more: x" turns into
    // "sha256: null" and keeps its CRLF. Unclosed front matter is still stripped, unlike in the
    // range search, which finds nothing there.
    Row const rows[] = {
        { "no front matter, leading marks dropped", "\xEF\xBB\xBF\xEF\xBB\xBF# Title\nversion: 1\n",
            "# Title\nversion: 1\n" },
        { "publisher block", "---\npublisher: p\n  a: 1\n  b: 2\ntitle: t\n---\nversion: body\n",
            "---\ntitle: t\n---\nversion: body\n" },
        { "lineage keys", "---\nversion: 3\nchangelog: c\npublishedAt: 1\ncatalog_source_template_id: x\nname: n\n---\n",
            "---\nname: n\n---\n" },
        { "enterprise keys", "---\nenterpriseTemplateId: 1\nenterprise_anything: 2\nenterprise: 3\nenterprisex: 4\n"
                             "enterprise\xC3\x89tat: 5\n---\n",
            "---\nenterprise: 3\nenterprisex: 4\n---\n" },
        { "attachment digests nulled", "---\nattachments:\n  - path: attachments/a\n    sha256: abc\r\n"
                                       "      more: x\n    assetId: 7\n    enterpriseAssetKind: k\nsha256: top\n---\n",
            "---\nattachments:\n  - path: attachments/a\n    sha256: null\r\n    assetId: null\n"
            "    enterpriseAssetKind: null\nsha256: top\n---\n" },
        { "nulled item in the hyphen line", "---\nattachments:\n  - sha256: abc\n    path: attachments/a\n---\n",
            "---\nattachments:\n  - sha256: null\n    path: attachments/a\n---\n" },
        { "block scalar kept", "---\ndescription: |\n  version: 2\n\n  enterprise_x: 1\nname: n\n---\n",
            "---\ndescription: |\n  version: 2\n\n  enterprise_x: 1\nname: n\n---\n" },
        { "retired list removed", "---\nlocal_retired_attachment_paths:\n  - attachments/a\n  # c\nname: n\n---\n",
            "---\nname: n\n---\n" },
        { "unclosed front matter", "---\r\nversion: 1\r\nname: n", "---\r\nname: n" },
        { "lines after the closing line kept", "---\nname: n\n---\npublisher: p\n  x\n",
            "---\nname: n\n---\npublisher: p\n  x\n" },
        { "last line without terminator nulled", "---\nattachments:\n  - sha256: x", "---\nattachments:\n  - sha256: null" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(broker::strip_template_lineage(row.text), row.stripped);
    }
}

} // namespace
