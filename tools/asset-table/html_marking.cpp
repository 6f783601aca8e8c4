/*
 * One forward scan over a copy of the page finds its script and style elements. Start tags are
 * parsed just far enough to know their name, attribute names and extent; attribute values are
 * skipped. Style tags are edited in place during the scan, so positions after an insertion must be
 * shifted, while script text is copied out unchanged.
 */
#include "html_marking.h"

#include "core/context/nonce_placeholders.h"
#include "support/str_cat.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace asset_table {

namespace {

char lower(char c)
{
    // The cast matters: tolower is undefined for negative values, which bytes of UTF-8 text can be
    // where char is signed.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The position of the first case-insensitive occurrence of `needle` at or after `from`.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from)
{
    auto const found = std::search(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())),
        text.end(), needle.begin(), needle.end(), [](char a, char b) { return lower(a) == lower(b); });
    return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
}

// Names are stored in lower case. An empty name means that no letter or digit followed the "<", as
// in "</p>" or "<!doctype html>". Both positions are offsets into the scanned text; for "<style>"
// at 0, name_end is 6 and end is 7.
struct StartTag {
    std::string name;
    std::vector<std::string> attribute_names;
    std::size_t name_end = 0;
    std::size_t end = 0; // just past ">"
};

// Reads the start tag at `at` ("<" + name + attributes + ">"); nothing useful for other markup.
StartTag read_start_tag(std::string_view text, std::size_t at)
{
    StartTag tag;
    std::size_t i = at + 1;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])))
        tag.name.push_back(lower(text[i++]));
    tag.name_end = i;
    while (i < text.size() && text[i] != '>') {
        if (is_space(text[i]) || text[i] == '/') {
            ++i;
            continue;
        }
        std::string name;
        while (i < text.size() && !is_space(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/')
            name.push_back(lower(text[i++]));
        if (!name.empty())
            tag.attribute_names.push_back(name);
        if (i >= text.size() || text[i] != '=')
            continue;
        ++i;
        if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
            // A ">" inside quotes belongs to the value and must not end the tag.
            char const quote = text[i++];
            while (i < text.size() && text[i] != quote)
                ++i;
            ++i;
            continue;
        }
        while (i < text.size() && !is_space(text[i]) && text[i] != '>')
            ++i;
    }
    // An unclosed quote leaves i one past the text, so the end is clamped.
    tag.end = std::min(i + 1, text.size());
    return tag;
}

bool has_attribute(StartTag const& tag, std::string_view name)
{
    return std::find(tag.attribute_names.begin(), tag.attribute_names.end(), name) != tag.attribute_names.end();
}

} // namespace

MarkedPage mark_html_page(std::string const& page)
{
    MarkedPage marked { .text = page, .inline_scripts = {} };
    std::string& text = marked.text;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string::npos) {
        if (std::string_view(text).substr(at).starts_with("<!--")) {
            std::size_t const close = text.find("-->", at + 4);
            at = close == std::string::npos ? text.size() : close + 3;
            continue;
        }
        StartTag const tag = read_start_tag(text, at);
        if (tag.name != "script" && tag.name != "style") {
            // Jumping past the whole tag keeps a "<" inside an attribute value from being read as
            // markup.
            at = tag.name.empty() ? at + 1 : tag.end;
            continue;
        }

        std::size_t content_start = tag.end;
        if (tag.name == "style" && !has_attribute(tag, "nonce")) {
            std::string const attribute = str_cat(" nonce=\"", app_context::STYLE_NONCE_PLACEHOLDER, "\"");
            // Inserting right after the name keeps existing attributes valid: <style
            // media="print"> gets its nonce before media. The content moves by the same length, so
            // content_start must follow.
            text.insert(tag.name_end, attribute);
            content_start += attribute.size();
        }
        // Searching for the end tag starts at the content; without one, the content runs to the
        // end of the page.
        std::size_t const close = find_ignoring_case(text, str_cat("</", tag.name), content_start);
        std::size_t const content_end = close == std::string::npos ? text.size() : close;
        if (tag.name == "script" && !has_attribute(tag, "src"))
            marked.inline_scripts.push_back(text.substr(content_start, content_end - content_start));
        at = content_end;
    }
    return marked;
}

} // namespace asset_table
