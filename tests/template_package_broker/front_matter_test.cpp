/*
 * Table-driven tests pin how the legacy import reads a markdown document with YAML-like front
 * matter. The lower steps, one value and one key line, are checked alone; then whole documents go
 * through read_front_matter, whose entries feed field and read_attachments and whose body is what
 * remains after the closing delimiter. The body scan is tested separately on plain strings. Rows
 * share no state, and each loop names its row through SCOPED_TRACE so that a failure can be traced
 * to its input.
 */
#include "template_package_broker/legacy_import/front_matter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace legacy = template_package_broker::legacy_import;

// Wrapped in std::string at each use so that the comparison is with an error string; comparing a
// result with std::unexpected also fails if the result holds a value.
constexpr auto MANIFEST_INVALID = "template.package.manifest_invalid";

// An empty optional means the value is refused, which differs from empty text: blank input and ''
// both give "".
TEST(FrontMatterScalar, ReadsTextAndRefusesOtherYamlValues)
{
    struct Row {
        std::string raw;
        std::optional<std::string> text;
    };
    // Quotes follow their own rules. Single quotes come off as a pair without joining the doubled
    // quote inside, and a lone one stays text. A value that starts and ends with a double quote
    // must decode as one string, so "a" "b" is refused, while an unterminated one is kept as
    // typed. Literals match by exact case for true, so True is text. Number-like values are
    // refused only when the whole value fits: 5. is a number, 1e and 1.2.3 are text.
    Row const rows[] = {
        { "", "" },
        { "   ", "" },
        { " plain words ", "plain words" },
        { "'it''s'", "it''s" },
        { "''", "" },
        { "'", "'" },
        { R"("a\"b\n\u00e9")", "a\"b\n\xC3\xA9" },
        { R"("unterminated)", "\"unterminated" },
        { R"("bad \x escape")", std::nullopt },
        { R"("a" "b")", std::nullopt },
        { "\"", std::nullopt },
        { "~", std::nullopt },
        { "true", std::nullopt },
        { "false", std::nullopt },
        { "null", std::nullopt },
        { "True", "True" },
        { "42", std::nullopt },
        { "-1.5e3", std::nullopt },
        { "+.5", std::nullopt },
        { "5.", std::nullopt },
        { "inf", std::nullopt },
        { "-Infinity", std::nullopt },
        { "NaN", std::nullopt },
        { ".", "." },
        { "1e", "1e" },
        { "1.2.3", "1.2.3" },
        { "0x1F", "0x1F" },
        { "[a, b]", std::nullopt },
        { "{a: b}", std::nullopt },
        { "&anchor", std::nullopt },
        { "*alias", std::nullopt },
        { "a: b", "a: b" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(legacy::scalar(row.raw), row.text);
    }
}

// Later colons belong to the value, so "title: A: B" gives title and "A: B". Spaces around key and
// value go. A key may not be empty, start with a digit or contain a hyphen; an empty value is
// allowed.
TEST(FrontMatterKeyValue, SplitsAtTheFirstColonAndChecksTheKey)
{
    using Pair = std::pair<std::string, std::string>;
    struct Row {
        std::string line;
        std::optional<Pair> pair;
    };
    Row const rows[] = {
        { "title: A: B", Pair { "title", "A: B" } },
        { "  _key1 :  v  ", Pair { "_key1", "v" } },
        { "empty:", Pair { "empty", "" } },
        { "no colon", std::nullopt },
        { "hyphen-key: v", std::nullopt },
        { "1key: v", std::nullopt },
        { ": v", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(legacy::key_value(row.line), row.pair);
    }
}

TEST(FrontMatterDocument, SplitsFrontMatterFromBodyAndReadsFields)
{
    // One document holds the awkward cases together: a repeated key, both block styles, lines that
    // are no entry, and a last value that looks like a block opener directly before the closing
    // delimiter.
    std::string const document = "---\n"
                                 "title: First\n"
                                 "title: '  Second  '\n"
                                 "folded: >\n"
                                 "  one\n"
                                 "  two\n"
                                 "\n"
                                 "literal: |\n"
                                 "  line one\n"
                                 "    indented\n"
                                 "\n"
                                 "kept: |-\n"
                                 "  a\n"
                                 "not a key line\n"
                                 "  dropped continuation\n"
                                 "bad-key: x\n"
                                 "# a comment after bad-key is dropped too\n"
                                 "quoted: \"q\\tq\"\n"
                                 "number: 12\n"
                                 "strip: >-\n"
                                 "---\n"
                                 "# Steps\n"
                                 "Do it.\n";
    auto const read = legacy::read_front_matter(document);
    ASSERT_TRUE(read);
    struct Row {
        char const* key;
        // Nothing here covers two cases: the key has no entry, or its entry is not text, as with
        // number: 12.
        std::optional<std::string> value;
    };
    // The second title wins and its quotes keep the inner spaces. The folded block joins its lines
    // with a space. The literal block loses the two-space indent of its first line, so a line
    // indented by four keeps two. An indented line after a line that is no key is dropped, not
    // added to the value of kept.
    Row const rows[] = {
        { "title", "  Second  " },
        { "folded", "one two" },
        { "literal", "line one\n  indented" },
        { "kept", "a" },
        { "quoted", "q\tq" },
        { "number", std::nullopt },
        { "strip", ">-" }, // only ">", "|" and "|-" open a block
        { "not", std::nullopt },
        { "bad-key", std::nullopt },
        { "absent", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(legacy::field(read->entries, row.key), row.value);
    }
    // The two title lines count once, and number counts although field gives no text for it:
    // title, folded, literal, kept, quoted, number and strip make seven.
    EXPECT_EQ(read->entries.size(), 7u);
    EXPECT_EQ(read->body, "# Steps\nDo it.\n");

    // Byte-order marks and CRLF line ends read like the plain document.
    std::string crlf = "\xEF\xBB\xBF\xEF\xBB\xBF";
    // Each LF becomes CR LF and other characters are copied, so the entries and body must come out
    // without any carriage return.
    for (char c : document)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto const same = legacy::read_front_matter(crlf);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->entries, read->entries);
    EXPECT_EQ(same->body, read->body);
}

// A delimiter is a whole line of exactly three hyphens: a leading or trailing space spoils it. The
// opening one must be the first line, the closing one may lack a line end, and the first closing
// one ends the front matter, so a later --- stays in the body.
TEST(FrontMatterDocument, NeedsBothDelimiters)
{
    struct Row {
        std::string document;
        std::optional<std::string> body; // nothing: refused
    };
    Row const rows[] = {
        { "---\ntitle: t\n---", "" },
        { "---\ntitle: t\n---\n", "" },
        { "---\ntitle: t\n---\nbody\n---\nmore", "body\n---\nmore" },
        { "---\n\n---", "" },
        { "title: t\n---\n", std::nullopt },
        { "---\ntitle: t\n", std::nullopt },
        { "---\ntitle: t\n--- \n", std::nullopt },
        { " ---\ntitle: t\n---\n", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.document);
        auto const read = legacy::read_front_matter(row.document);
        // A refused row has no body to compare, so the loop moves on before read is dereferenced.
        if (!row.body) {
            EXPECT_EQ(read, std::unexpected(std::string(MANIFEST_INVALID)));
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(read->body, *row.body);
    }
}

// A missing key or an empty inline list gives no records without an error; other inline values are
// refused.
TEST(FrontMatterAttachments, ReadsTheBlockListAndRefusesOtherForms)
{
    using Records = std::vector<legacy::AttachmentRecord>;
    struct Row {
        char const* name;
        std::string front_matter;
        std::optional<Records> records; // nothing: refused
    };
    // In the block list, comments and blank lines are passed by, size: 12 is left out because it
    // is not text, and the second name of the last item replaces 'b.png'. A pair before the first
    // dash has no record to join and is refused.
    Row const rows[] = {
        { "no_key", "title: t\n", Records {} },
        { "inline_empty", "attachments: []\n", Records {} },
        { "inline_empty_with_spaces", "attachments: [ ]\n", Records {} },
        { "inline_list", "attachments: [a.png]\n", std::nullopt },
        { "inline_text", "attachments: a.png\n", std::nullopt },
        { "block_list",
            "attachments:\n"
            "  # a comment\n"
            "  - name: a.png\n"
            "    path: attachments/x/a.png\n"
            "\n"
            "  - name: 'b.png'\n"
            "    size: 12\n"
            "    name: \"c.png\"\n",
            Records { { { "name", "a.png" }, { "path", "attachments/x/a.png" } }, { { "name", "c.png" } } } },
        { "record_line_before_item", "attachments:\n  name: a.png\n", std::nullopt },
        { "item_without_pair", "attachments:\n  - a.png\n", std::nullopt },
        { "bare_dash", "attachments:\n  -\n", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const read = legacy::read_front_matter("---\n" + row.front_matter + "---\n");
        // The front matter itself must read in every row, so a refusal below comes from
        // read_attachments.
        ASSERT_TRUE(read);
        auto const records = legacy::read_attachments(read->entries);
        if (!row.records) {
            EXPECT_EQ(records, std::unexpected(std::string(MANIFEST_INVALID)));
            continue;
        }
        ASSERT_TRUE(records);
        EXPECT_EQ(*records, *row.records);
    }
}

// The scan carries a state from heading to heading: an instruction word turns it on, an input word
// turns it off, and a heading with neither leaves it. The answer is true once non-blank text is
// met while it is on.
TEST(FrontMatterBodyScan, FindsTextUnderAnInstructionHeading)
{
    struct Row {
        char const* name;
        std::string body;
        bool instructions;
    };
    // Input wins when one heading names both, so "Input and Output" stays off, while a later
    // "Output format" turns it on. Lines that fail as headings count as text: seven hashes or bare
    // ### under an instruction heading give true, but "#Steps" opens nothing.
    Row const rows[] = {
        { "steps_heading", "# Steps\nDo the thing.\n", true },
        { "input_heading", "# Input\nDo the thing.\n", false },
        { "input_and_output", "## Input and Output\nx\n", false },
        { "input_then_output", "## Input\nx\n### Output format\ny\n", true },
        { "no_heading", "Just text.\n", false },
        { "text_before_heading", "Text first.\n# Steps\n\n   \n", false },
        { "neutral_heading_keeps_state", "# Flow\n## Notes\ntext\n", true },
        { "seven_hashes_is_text", "# Steps\n####### seven\n", true },
        { "hash_without_space_is_text", "#Steps\ntext\n", false },
        { "only_hashes_is_text", "# Process\n###\n", true },
        { "upper_case_words", "# PROCESS\nx", true },
        { "chinese_words", "# \xE6\xAD\xA5\xE9\xAA\xA4\n\xE5\x81\x9A\n", true },
        { "chinese_input", "# \xE8\xBE\x93\xE5\x85\xA5\n\xE5\x81\x9A\n", false },
        { "heading_after_tab", "#\tSteps\nx\n", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(legacy::body_has_instructions(row.body), row.instructions);
    }
}

} // namespace
