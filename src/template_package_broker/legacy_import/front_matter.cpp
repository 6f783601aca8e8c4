/*
 * Splits the text of a markdown instruction file into front matter entries and a body, then
 * answers questions about both. read_front_matter stores the raw lines of a key without
 * interpreting them; field, scalar and read_attachments interpret them on request, so a value
 * outside the subset matters only to a caller that asks for it. key_value does the splitting both
 * for top-level lines and for lines inside attachment records. body_has_instructions needs just
 * the body and carries one flag from heading to heading.
 */
#include "template_package_broker/legacy_import/front_matter.h"

#include "support/ascii.h"
#include "support/strict_json.h"
#include "support/unicode.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>
#include <array>

namespace template_package_broker::legacy_import {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// Matched as substrings of a heading already in lower case, so a word added here has to be lower
// case too.
constexpr std::array<std::string_view, 2> INPUT_WORDS = { "input", "\xE8\xBE\x93\xE5\x85\xA5" }; // 输入
constexpr std::array<std::string_view, 8> INSTRUCTION_WORDS = { "process", "flow", "steps", "output",
    "\xE6\xB5\x81\xE7\xA8\x8B", "\xE6\xAD\xA5\xE9\xAA\xA4", "\xE8\xBE\x93\xE5\x87\xBA", "\xE7\xBB\x93\xE6\x9E\x9C" };
// 流程, 步骤, 输出, 结果

std::unexpected<std::string> front_matter_refused() { return std::unexpected(std::string(MANIFEST_INVALID)); }

bool is_key_start(char c) { return ascii::is_alpha(c) || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

bool is_front_matter_key(std::string_view key)
{
    return !key.empty() && is_key_start(key.front()) && std::all_of(key.begin() + 1, key.end(), is_key_char);
}

// The text split at "\n", each line without one trailing "\r".
std::vector<std::string_view> front_matter_lines(std::string_view text)
{
    // The lines are views into the text, which must outlive them. An empty text gives one empty
    // line, and "a\n" gives "a" and "".
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        auto const end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            return lines;
        start = end + 1;
    }
}

bool starts_with_white_space(std::string_view line)
{
    auto const first = utf8::decode(line, 0);
    return first.length > 0 && string_utils::is_white_space(first.value);
}

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the text reads as a floating-point number: a sign, then "inf", "infinity" or "nan" in any case, or
// digits with at most one "." (digits on at least one side) and an optional exponent.
bool reads_as_float(std::string_view text)
{
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    if (ascii::equals_ignoring_case(text, "inf") || ascii::equals_ignoring_case(text, "infinity")
        || ascii::equals_ignoring_case(text, "nan"))
        return true;
    // In "1e5" the power is "5" and "1" goes on to the digit checks below. "1e" has an empty power
    // and "hello" the power "llo", so both stay text.
    auto const exponent = text.find_first_of("eE");
    if (exponent != std::string_view::npos) {
        auto power = text.substr(exponent + 1);
        if (!power.empty() && (power.front() == '+' || power.front() == '-'))
            power.remove_prefix(1);
        if (!all_digits(power))
            return false;
        text = text.substr(0, exponent);
    }
    auto const point = text.find('.');
    if (point == std::string_view::npos)
        return all_digits(text);
    auto const whole = text.substr(0, point);
    auto const fraction = text.substr(point + 1);
    // "5." and ".5" pass, "." does not. "1.2.3" is split at its first point, leaves "2.3" as the
    // fraction and so stays text.
    return (whole.empty() || all_digits(whole)) && (fraction.empty() || all_digits(fraction))
        && !(whole.empty() && fraction.empty());
}

// A heading naming an input section ends an instruction section; one naming an instruction section starts one.
void update_instruction_section(std::string_view text, bool& section_on)
{
    std::string const lowered = unicode::to_lower(string_utils::trim_white_space(text));
    auto const contains = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
    // Input words are tested first, so "Input steps" switches the section off although it contains
    // "steps". A heading with neither kind of word leaves the flag alone: "### Details" below "##
    // Workflow" stays in the section, which "flow" inside "workflow" had switched on.
    if (std::any_of(INPUT_WORDS.begin(), INPUT_WORDS.end(), contains))
        section_on = false;
    else if (std::any_of(INSTRUCTION_WORDS.begin(), INSTRUCTION_WORDS.end(), contains))
        section_on = true;
}

// For a heading line (1 to 6 "#" and a white-space character), the text after the "#" characters.
std::optional<std::string_view> heading_text(std::string_view line)
{
    // A line of nothing but "#" gives npos here; min turns that into the line's length, since
    // substr with npos would throw.
    std::size_t const hashes = std::min(line.find_first_not_of('#'), line.size());
    if (hashes < 1 || hashes > 6 || !starts_with_white_space(line.substr(hashes)))
        return std::nullopt;
    return line.substr(hashes);
}

} // namespace

std::optional<std::pair<std::string, std::string>> key_value(std::string_view line)
{
    // Later colons belong to the value: "time: 10:30" gives "time" and "10:30". The value keeps
    // its quotes for scalar to undo.
    auto const colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto const key = string_utils::trim_white_space(line.substr(0, colon));
    if (!is_front_matter_key(key))
        return std::nullopt;
    return std::pair(std::string(key), std::string(string_utils::trim_white_space(line.substr(colon + 1))));
}

std::optional<std::string> scalar(std::string_view raw)
{
    auto const t = string_utils::trim_white_space(raw);
    if (t.empty())
        return std::string();
    // The length check keeps a lone quote, which is both first and last character, out of this
    // branch.
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'')
        return std::string(t.substr(1, t.size() - 2));
    if (t.front() == '"' && t.back() == '"') {
        auto const parsed = strict_json::parse(t, 0);
        if (!parsed || !parsed->is_string())
            return std::nullopt;
        return parsed->get<std::string>();
    }
    // An unquoted title of 2024 gives nothing, and inspect_template refuses it; "2024" in quotes
    // was already returned as text above.
    if (t == "~" || t == "true" || t == "false" || t == "null" || reads_as_float(t))
        return std::nullopt;
    if (t.front() == '[' || t.front() == '{' || t.front() == '&' || t.front() == '*')
        return std::nullopt;
    return std::string(t);
}

std::optional<std::string> field(FrontMatterMap const& entries, std::string_view key)
{
    auto const found = entries.find(key);
    if (found == entries.end() || found->second.empty())
        return std::nullopt;
    auto const& lines = found->second;
    std::string_view const indicator = lines.front();
    if (indicator != ">" && indicator != "|" && indicator != "|-")
        return scalar(indicator);
    std::string joined;
    char const separator = indicator == ">" ? ' ' : '\n';
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // At most two spaces go, so deeper indentation survives: four leading spaces become two.
        if (line.starts_with("  "))
            line.remove_prefix(2);
        // Blank lines get a separator as well: "a", "", "b" become "a\n\nb" under "|" and are
        // joined by two spaces under ">".
        if (i > 1)
            joined.push_back(separator);
        joined += line;
    }
    if (indicator == ">")
        return std::string(string_utils::trim_white_space(joined));
    while (joined.ends_with('\n'))
        joined.pop_back();
    return joined;
}

std::expected<FrontMatterDocument, std::string> read_front_matter(std::string_view text)
{
    while (text.starts_with(BYTE_ORDER_MARK))
        text.remove_prefix(BYTE_ORDER_MARK.size());
    std::string document;
    document.reserve(text.size());
    // CRLF is folded before the markers are searched, so these need only their "\n" form. A "\r"
    // without a following "\n" is kept.
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
            continue;
        document.push_back(text[at]);
    }
    std::string_view const whole = document;
    if (!whole.starts_with("---\n"))
        return front_matter_refused();
    std::string_view const rest = whole.substr(4);
    std::string_view front;
    FrontMatterDocument read;
    // The first closing line wins; a later "---" line stays in the body. Where the closing line
    // ends the text without a line feed, the next branch takes it and the body stays empty.
    if (auto const close = rest.find("\n---\n"); close != std::string_view::npos) {
        front = rest.substr(0, close);
        read.body = std::string(rest.substr(close + 5));
    } else if (rest.ends_with("\n---")) {
        front = rest.substr(0, rest.size() - 4);
    } else {
        return front_matter_refused();
    }

    std::optional<std::string> current;
    for (std::string_view const line : front_matter_lines(front)) {
        if (line.empty() || line.front() == '#' || starts_with_white_space(line)) {
            if (current)
                read.entries[*current].emplace_back(line);
            continue;
        }
        auto pair = key_value(line);
        if (!pair) {
            // Without the reset, indented lines below an unreadable line would be added to the key
            // before it.
            current.reset();
            continue;
        }
        // Assignment drops the earlier occurrence together with its continuation lines. It uses
        // the key before the next statement moves it away.
        read.entries[pair->first] = { std::move(pair->second) };
        current = std::move(pair->first);
    }
    return read;
}

std::expected<std::vector<AttachmentRecord>, std::string> read_attachments(FrontMatterMap const& entries)
{
    std::vector<AttachmentRecord> records;
    auto const found = entries.find("attachments");
    if (found == entries.end() || found->second.empty())
        return records;
    std::string inline_value = found->second.front();
    std::erase(inline_value, ' ');
    if (inline_value == "[]")
        return records;
    if (!found->second.front().empty())
        return front_matter_refused();
    for (std::size_t i = 1; i < found->second.size(); ++i) {
        std::string_view line = string_utils::trim_white_space(found->second[i]);
        if (line.empty() || line.front() == '#')
            continue;
        // Opens a record and goes on with the rest of the line as its first key: "- name: a" and
        // then an indented "path: b" fill one record.
        if (line.starts_with("- ")) {
            records.emplace_back();
            line.remove_prefix(2);
        } else if (records.empty()) {
            return front_matter_refused();
        }
        auto pair = key_value(line);
        if (!pair)
            return front_matter_refused();
        // An unreadable value leaves its key out instead of refusing the list: after "name: 5" the
        // record has no name, and attachment_paths skips it.
        if (auto text = scalar(pair->second))
            records.back()[pair->first] = std::move(*text);
    }
    return records;
}

bool body_has_instructions(std::string_view body)
{
    bool section_on = false;
    for (std::string_view const line : front_matter_lines(body)) {
        if (auto const heading = heading_text(line)) {
            update_instruction_section(*heading, section_on); // a heading is never the answer
            continue;
        }
        if (section_on && !string_utils::trim_white_space(line).empty())
            return true;
    }
    return false;
}

} // namespace template_package_broker::legacy_import
