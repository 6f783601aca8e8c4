// Where the retired attachment list sits in a front matter, and the paths it names.
#include "template_package_broker/installed/template_lineage.h"

#include "file_system/file_system.h"
#include "support/json.h"
#include "support/strict_json.h"
#include "support/unicode.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_files.h"
#include "template_package_broker/foundation/regular_file_reads.h"

#include <array>

namespace template_package_broker {

// Turns the front matter of a template's Markdown files into one set of checked, normalised
// package paths. retired_attachment_set reads the two files in turn and hands each text to
// retired_attachment_paths, which takes the key's line range from retirement_frontmatter_fields,
// reads that range as an inline array or a block list, and then checks each path it yields. The
// range holds line numbers, not text, so the finder and the reader must split lines with the same
// helper. Failures travel up as error code strings, and the first one ends the work with no
// partial set.
static constexpr std::string_view RETIRED_UTF8_BOM = "\xEF\xBB\xBF";
static constexpr std::size_t RETIRED_PATH_MAX_COMPONENTS = 16;

// The views point into the caller's buffer, which must outlive them. The result is never empty:
// empty text gives one empty line, and text ending in a line feed gives a last empty line.
// "a\r\nb\r" gives "a" and "b\r", since a carriage return is dropped only before a line feed.
static std::vector<std::string_view> retired_split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (;;) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            return lines;
        text.remove_prefix(end + 1);
    }
}

static bool retired_is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

static bool retired_is_blank(std::string_view line)
{
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

static bool retired_is_comment(std::string_view line)
{
    auto const first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '#';
}

// Trailing White_Space and U+FEFF, so a key written with a stray byte-order mark before its colon still counts.
static std::string_view trim_key_end(std::string_view text)
{
    for (;;) {
        auto const last = utf8::decode_before(text, text.size());
        // A zero length must end the loop, because removing zero bytes would repeat the same step
        // forever.
        if (last.length == 0 || (!string_utils::is_white_space(last.value) && last.value != 0xFEFF))
            return text;
        text.remove_suffix(last.length);
    }
}

static std::string_view retired_trim_spaces_tabs(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<FrontMatterLineRange> retirement_frontmatter_fields(std::string_view markdown)
{
    if (markdown.starts_with(RETIRED_UTF8_BOM))
        markdown.remove_prefix(RETIRED_UTF8_BOM.size());
    auto const lines = retired_split_lines(markdown);
    // Both delimiters must match exactly, so "--- " with a trailing space neither opens nor closes
    // a front matter.
    if (lines.empty() || lines.front() != "---")
        return {};
    std::size_t closing = 1;
    while (closing < lines.size() && lines[closing] != "---")
        ++closing;
    if (closing == lines.size())
        return {};
    std::vector<FrontMatterLineRange> ranges;
    for (std::size_t line = 1; line < closing; ++line) {
        // Only the end of the key is trimmed, never its start, so an indented key of the same name
        // inside another block does not match.
        auto const colon = lines[line].find(':');
        if (colon == std::string_view::npos || trim_key_end(lines[line].substr(0, colon)) != RETIRED_ATTACHMENTS_KEY)
            continue;
        std::size_t end = line + 1;
        while (end < closing
            && (retired_is_blank(lines[end]) || retired_is_space_or_tab(lines[end].front())
                || retired_is_comment(lines[end])))
            ++end;
        ranges.push_back({ line, end });
    }
    return ranges;
}

static std::expected<std::string, std::string> retired_unexpected(std::string_view code)
{
    return std::unexpected(std::string(code));
}

static bool retired_has_control_character(std::string_view path)
{
    for (std::size_t at = 0; at < path.size();) {
        // Decoding whole code points is needed for U+0080 to U+009F: they take two bytes in UTF-8,
        // and their second byte also occurs as a continuation byte in ordinary characters.
        auto const point = utf8::decode(path, at);
        if (point.length == 0)
            return true; // NB: Not reachable for checked UTF-8; refusing is the safe answer.
        if (point.value <= 0x1F || (point.value >= 0x7F && point.value <= 0x9F))
            return true;
        at += point.length;
    }
    return false;
}

// The path in NFC once it keeps the path rules, else "template.package.path_invalid".
static std::expected<std::string, std::string> retired_checked_path(std::string_view path)
{
    if (!path.starts_with("attachments/") || path.find('\\') != std::string_view::npos
        || retired_has_control_character(path))
        return retired_unexpected(PATH_INVALID);
    std::size_t components = 0;
    for (std::string_view rest = path;;) {
        auto const slash = rest.find('/');
        auto const component = rest.substr(0, slash);
        // "attachments" itself counts as the first component, which leaves 15 below it. A trailing
        // slash is refused too: "attachments/a/" splits into "attachments", "a" and an empty last
        // component.
        if (component.empty() || component == "." || component == ".." || ++components > RETIRED_PATH_MAX_COMPONENTS)
            return retired_unexpected(PATH_INVALID);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // Normalising last means that composed and decomposed spellings of one name become the same
    // set entry.
    return unicode::to_nfc(path);
}

// An empty array is valid and retires nothing. One item that is not a string refuses the whole
// list.
static std::expected<std::vector<std::string>, std::string> retired_inline_list(std::string_view value)
{
    auto parsed = strict_json::parse(value, MAX_PACKAGE_JSON_DEPTH);
    if (!parsed || !parsed->is_array())
        return std::unexpected(std::string(MANIFEST_INVALID));
    std::vector<std::string> paths;
    for (auto const& item : *parsed) {
        if (!item.is_string())
            return std::unexpected(std::string(MANIFEST_INVALID));
        paths.push_back(item.get<std::string>());
    }
    return paths;
}

static std::expected<std::string, std::string> retired_single_quoted(std::string_view item)
{
    // A lone quote both starts and ends with a quote, so the size test is what refuses it and
    // keeps size() - 2 from wrapping around.
    if (item.size() < 2 || !item.ends_with('\''))
        return retired_unexpected(MANIFEST_INVALID);
    auto const inside = item.substr(1, item.size() - 2);
    std::string text;
    for (std::size_t at = 0; at < inside.size(); ++at) {
        if (inside[at] != '\'') {
            text += inside[at];
            continue;
        }
        // Inside the outer quotes a quote must be doubled: 'it''s' reads as it's, while 'a'b' is
        // refused.
        if (at + 1 == inside.size() || inside[at + 1] != '\'')
            return retired_unexpected(MANIFEST_INVALID);
        text += '\'';
        ++at;
    }
    return text;
}

static std::expected<std::string, std::string> retired_item_text(std::string_view item)
{
    if (item.starts_with('\''))
        return retired_single_quoted(item);
    if (item.starts_with('"')) {
        auto parsed = strict_json::parse(item, 1);
        if (!parsed || !parsed->is_string())
            return retired_unexpected(MANIFEST_INVALID);
        return parsed->get<std::string>();
    }
    // A colon at the end or before a space or tab would make the item a key with a value, so
    // "name: x" is refused, while "attachments/a:b.md" stays plain text.
    for (std::size_t colon = item.find(':'); colon != std::string_view::npos; colon = item.find(':', colon + 1)) {
        if (colon + 1 == item.size() || retired_is_space_or_tab(item[colon + 1]))
            return retired_unexpected(MANIFEST_INVALID);
    }
    return std::string(item);
}

// One "<indent>- <item>" line; `indent` is the first item's indentation, set by the first call.
static std::expected<std::string, std::string> retired_block_item(std::string_view line, std::size_t& indent)
{
    std::size_t width = 0;
    std::size_t at = 0;
    // A tab counts as two columns, so an item indented by one tab lines up with one indented by
    // two spaces.
    for (; at < line.size() && retired_is_space_or_tab(line[at]); ++at)
        width += line[at] == '\t' ? 2 : 1;
    // Zero can mean "not set yet" in `indent` because an item without indentation is refused here.
    if (width == 0 || (indent != 0 && width != indent))
        return retired_unexpected(MANIFEST_INVALID);
    indent = width;
    // The length test guards the read of line[at + 1], so a bare "-" is refused without reading
    // past the end.
    if (at + 1 >= line.size() || line[at] != '-' || !retired_is_space_or_tab(line[at + 1]))
        return retired_unexpected(MANIFEST_INVALID);
    auto const item = retired_trim_spaces_tabs(line.substr(at + 1));
    if (item.empty())
        return retired_unexpected(MANIFEST_INVALID);
    return retired_item_text(item);
}

static std::expected<std::vector<std::string>, std::string> retired_range_paths(
    std::vector<std::string_view> const& lines, FrontMatterLineRange range)
{
    auto const& key_line = lines[range.first];
    // The colon is sure to be found, because a range starts only at a line whose key was matched
    // in front of one.
    auto const value = retired_trim_spaces_tabs(key_line.substr(key_line.find(':') + 1));
    std::vector<std::string_view> items;
    for (std::size_t line = range.first + 1; line < range.end; ++line) {
        if (!retired_is_blank(lines[line]) && !retired_is_comment(lines[line]))
            items.push_back(lines[line]);
    }
    // The two forms exclude each other: after an inline value only blank and comment lines may
    // follow.
    if (!value.empty()) {
        if (!items.empty())
            return std::unexpected(std::string(MANIFEST_INVALID));
        return retired_inline_list(value);
    }
    // A key with neither value nor items is an error, not an empty list; an empty list has to be
    // written as [].
    if (items.empty())
        return std::unexpected(std::string(MANIFEST_INVALID));
    std::vector<std::string> paths;
    std::size_t indent = 0;
    for (auto const item : items) {
        auto text = retired_block_item(item, indent);
        if (!text)
            return std::unexpected(std::move(text.error()));
        paths.push_back(std::move(*text));
    }
    return paths;
}

std::expected<RetiredAttachmentSet, std::string> retired_attachment_paths(std::string_view markdown)
{
    auto const ranges = retirement_frontmatter_fields(markdown);
    // A text without the key, or without a closed front matter, is no error and retires nothing.
    if (ranges.empty())
        return RetiredAttachmentSet {};
    if (ranges.size() > 1)
        return std::unexpected(std::string(MANIFEST_INVALID));
    if (markdown.starts_with(RETIRED_UTF8_BOM))
        markdown.remove_prefix(RETIRED_UTF8_BOM.size());
    auto paths = retired_range_paths(retired_split_lines(markdown), ranges.front());
    if (!paths)
        return std::unexpected(std::move(paths.error()));
    RetiredAttachmentSet set;
    for (auto const& path : *paths) {
        auto checked = retired_checked_path(path);
        if (!checked)
            return std::unexpected(std::move(checked.error()));
        set.insert(std::move(*checked));
    }
    return set;
}

// Cancellation keeps its own code so that callers can tell it from a bad file; other read failures
// and invalid UTF-8 share one code. The UTF-8 check here is what the later code point decoding
// relies on.
static std::expected<std::string, std::string> retired_read_markdown(std::filesystem::path const& path)
{
    auto bytes = read_regular_no_follow(path, MAX_COLLECTED_FILE_BYTES);
    if (bytes && utf8::is_valid(*bytes))
        return std::move(*bytes);
    if (!bytes && bytes.error() == RegularReadError::Cancelled)
        return retired_unexpected(CANCELLED);
    return retired_unexpected(STAGE_FAILED);
}

std::expected<RetiredAttachmentSet, std::string> retired_attachment_set(std::filesystem::path const& template_dir)
{
    static constexpr std::array<std::string_view, 2> MARKDOWN_FILES = { "TEMPLATE.md", "WORKFLOW.md" };
    RetiredAttachmentSet set;
    for (auto const name : MARKDOWN_FILES) {
        auto const path = template_dir / name;
        auto kind = file_system::entry_kind(path);
        if (!kind)
            return std::unexpected(std::string(STAGE_FAILED));
        if (*kind == file_system::EntryKind::Missing)
            continue;
        // Testing the kind first gives a link its own error code, where the read below would
        // report a general failure.
        if (*kind == file_system::EntryKind::Link)
            return std::unexpected(std::string(SYMLINK_FORBIDDEN));
        auto text = retired_read_markdown(path);
        if (!text)
            return std::unexpected(std::move(text.error()));
        auto paths = retired_attachment_paths(*text);
        if (!paths)
            return std::unexpected(std::move(paths.error()));
        // A path named in both files is kept once; merge leaves the duplicate behind in `paths`,
        // which is then discarded.
        set.merge(*paths);
    }
    return set;
}

} // namespace template_package_broker
