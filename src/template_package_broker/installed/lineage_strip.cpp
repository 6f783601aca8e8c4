// The lineage stripper of portable copies: one pass over the lines of the front matter with a little state.
#include "template_package_broker/installed/template_lineage.h"

#include "support/unicode.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <algorithm>
#include <array>
#include <optional>

namespace template_package_broker {

// Matched whole and case-sensitively against unindented keys; a match drops the line and
// everything nested under it. The array size is written out, so it must grow with the list: too
// small does not compile, too large leaves a blank entry that matches an empty key.
static constexpr std::array<std::string_view, 9> LINEAGE_KEYS = { "version", "publisher", "changelog", "publishedAt",
    "published_at", "catalogDownloadedAt", "catalog_downloaded_at", "catalogSourceTemplateId",
    "catalog_source_template_id" };
// Unlike the keys above, these keep their line and only lose their value, and only below a
// top-level `attachments`.
static constexpr std::array<std::string_view, 5> ATTACHMENT_LINEAGE_KEYS = { "sha256", "assetId", "asset_id",
    "downloadPath", "download_path" };

// "enterprise_..." or "enterprise" and an upper-case letter; "enterprise" alone and "enterprisex" stay.
static bool lineage_enterprise_key(std::string_view key)
{
    constexpr std::string_view STEM = "enterprise";
    if (!key.starts_with(STEM) || key.size() == STEM.size())
        return false;
    // "enterprise_id" is caught here; "enterpriseId" goes on to the decode, which looks at the "I"
    // right after the ten bytes of the stem.
    if (key[STEM.size()] == '_')
        return true;
    auto const next = utf8::decode(key, STEM.size());
    return next.length != 0 && unicode::is_uppercase(next.value);
}

static bool lineage_removed_key(std::string_view key)
{
    return std::find(LINEAGE_KEYS.begin(), LINEAGE_KEYS.end(), key) != LINEAGE_KEYS.end()
        || lineage_enterprise_key(key);
}

static bool lineage_nulled_attachment_key(std::string_view key)
{
    return std::find(ATTACHMENT_LINEAGE_KEYS.begin(), ATTACHMENT_LINEAGE_KEYS.end(), key)
        != ATTACHMENT_LINEAGE_KEYS.end()
        || lineage_enterprise_key(key);
}

// Bytes of leading White_Space.
static std::size_t lineage_indent(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        auto const point = utf8::decode(text, at);
        // Indentation is counted in bytes, not characters: a tab is one, a wider Unicode space
        // several. The columns compared below are all in this unit.
        if (point.length == 0 || !string_utils::is_white_space(point.value))
            break;
        at += point.length;
    }
    return at;
}

static std::string_view lineage_terminator(std::string_view line)
{
    if (line.ends_with("\r\n"))
        return "\r\n";
    if (line.ends_with('\n'))
        return "\n";
    return {};
}

static bool lineage_in_ranges(std::vector<FrontMatterLineRange> const& ranges, std::size_t line)
{
    return std::any_of(ranges.begin(), ranges.end(),
        [line](FrontMatterLineRange const& range) { return line >= range.first && line < range.end; });
}

namespace {

// take() wants each line once, in order from 0, with its line break. It settles fences and retired
// ranges itself, then sends unindented lines to top_level and indented or blank ones to
// continuation; both end in entry, which writes the line and records how the lines nested below it
// are to be treated.
class LineageStripper {
public:
    explicit LineageStripper(std::vector<FrontMatterLineRange> ranges)
        : m_ranges(std::move(ranges))
    {
    }

    void take(std::size_t number, std::string_view line)
    {
        auto text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        if (number == 0 || !m_open) {
            m_out += line;
            return;
        }
        // Tested before the ranges, so the closing fence is written even if a range were to cover
        // it.
        if (text == "---") {
            m_out += line;
            m_open = false;
            return;
        }
        // Leaves the state as it was: the next kept line is judged as if these were absent.
        if (lineage_in_ranges(m_ranges, number))
            return;
        if (lineage_indent(text) > 0 || text.empty()) {
            continuation(line, text);
            return;
        }
        top_level(line, text);
    }

    [[nodiscard]] std::string result() && { return std::move(m_out); }

private:
    void continuation(std::string_view line, std::string_view text)
    {
        if (m_dropping_block)
            return;
        auto const indent = lineage_indent(text);
        auto const rest = text.substr(indent);
        // After `  - sha256: abc` the column is 4, so a line indented by 6 belongs to the nulled
        // value and goes, while `    name: x` at 4 is a sibling and reaches entry.
        if (m_nulled_column && (rest.empty() || indent > *m_nulled_column))
            return;
        // Text of a `|` or `>` value is copied unread; otherwise a sentence such as "sha256: see
        // below" would be taken for a key.
        if (m_block_scalar_column && (rest.empty() || indent > *m_block_scalar_column)) {
            m_out += line;
            return;
        }
        entry(line, indent, rest);
    }

    void top_level(std::string_view line, std::string_view text)
    {
        auto const colon = text.find(':');
        auto const key = colon == std::string_view::npos
            ? std::string_view {}
            : string_utils::trim_white_space(text.substr(0, colon));
        // Stays in force until the next unindented line, so `changelog: |` loses its whole text,
        // blank lines included.
        if (colon != std::string_view::npos && lineage_removed_key(key)) {
            m_dropping_block = true;
            m_block_scalar_column.reset();
            m_nulled_column.reset();
            m_attachments = false;
            return;
        }
        m_attachments = colon != std::string_view::npos && key == "attachments";
        entry(line, 0, text);
    }

    void entry(std::string_view line, std::size_t indent, std::string_view rest)
    {
        auto item = rest;
        auto column = indent;
        // The key of a list item starts after the dash, and its siblings align there: `  - name:
        // x` has indent 2 but column 4.
        if (item.starts_with("- ")) {
            item.remove_prefix(2);
            column += 2;
        }
        m_dropping_block = false;
        auto const colon = item.find(':');
        if (colon == std::string_view::npos) {
            m_out += line;
            m_nulled_column.reset();
            m_block_scalar_column.reset();
            return;
        }
        auto const key = string_utils::trim_white_space(item.substr(0, colon));
        if (m_attachments && lineage_nulled_attachment_key(key)) {
            // The line is kept up to its colon because it may carry the "- " that opens the list
            // item; dropping it would merge the item into the one before.
            m_out += line.substr(0, line.find(':') + 1);
            m_out += " null";
            m_out += lineage_terminator(line);
            m_nulled_column = column;
            m_block_scalar_column.reset();
            return;
        }
        m_out += line;
        m_nulled_column.reset();
        auto const value = string_utils::trim_white_space(item.substr(colon + 1));
        if (value.starts_with('|') || value.starts_with('>'))
            m_block_scalar_column = column;
        else
            m_block_scalar_column.reset();
    }

    std::vector<FrontMatterLineRange> m_ranges;
    std::string m_out;
    bool m_open = true;
    bool m_dropping_block = false;
    bool m_attachments = false;
    // Column of the key whose nested lines are being dropped; entry sets or clears it together
    // with the block scalar column, so at most one of the two holds a value.
    std::optional<std::size_t> m_nulled_column;
    std::optional<std::size_t> m_block_scalar_column;
};

} // namespace

std::string strip_template_lineage(std::string_view markdown)
{
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (markdown.starts_with(BOM))
        markdown.remove_prefix(BOM.size());
    if (!markdown.starts_with("---\n") && !markdown.starts_with("---\r\n"))
        return std::string(markdown);
    // The ranges are looked up with the numbers given to take(), so they must come from this text,
    // after the byte order marks are gone.
    LineageStripper stripper(retirement_frontmatter_fields(markdown));
    std::size_t number = 0;
    while (!markdown.empty()) {
        auto const end = markdown.find('\n');
        // A last line without a line break is taken whole and gets none added.
        auto const length = end == std::string_view::npos ? markdown.size() : end + 1;
        stripper.take(number++, markdown.substr(0, length));
        markdown.remove_prefix(length);
    }
    return std::move(stripper).result();
}

} // namespace template_package_broker
