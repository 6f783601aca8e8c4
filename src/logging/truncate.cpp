#include "logging/truncate.h"

#include "logging/bounded_text.h"

#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <optional>

namespace logging {

static constexpr std::string_view REPLACEMENT = "\uFFFD";

std::string replace_invalid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto const sequence = utf8::measure_sequence(text, 0);
        if (!sequence.well_formed) {
            out.append(REPLACEMENT);
            // Skip the lead byte and any continuation bytes that belonged to the broken sequence.
            std::size_t skip = 1;
            while (skip < text.size() && skip < 4 && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80)
                ++skip;
            text.remove_prefix(skip);
            continue;
        }
        out.append(text.substr(0, sequence.length));
        text.remove_prefix(sequence.length);
    }
    return out;
}

static std::string cut_to_limit(std::string_view valid)
{
    // Every code point starts with a byte that is not a continuation byte.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80)
            continue;
        if (chars == MAX_LOGGED_CHARS) {
            std::string out(valid.substr(0, i));
            out.append(TRUNCATION_MARK);
            return out;
        }
        ++chars;
    }
    return std::string(valid);
}

// Most logged texts are plain ASCII: then trimming needs no decoding and the bytes are valid UTF-8 as they are.
static std::optional<std::string_view> trimmed_ascii(std::string_view text)
{
    // NB: Every record passes several texts through here; the scan reads eight bytes at a time.
    if (utf8::ascii_run_end(text) != text.size())
        return std::nullopt;
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

BoundedText::BoundedText(std::string_view text)
{
    if (auto ascii = trimmed_ascii(text); ascii && ascii->size() <= MAX_LOGGED_CHARS) {
        m_view = *ascii;
        return;
    }
    auto trimmed = string_utils::trim_white_space(text);
    if (!utf8::is_valid(trimmed)) {
        auto repaired = replace_invalid_utf8(trimmed);
        m_storage = cut_to_limit(string_utils::trim_white_space(repaired));
        m_owned = true;
        return;
    }
    // A text of at most 2000 bytes has at most 2000 characters.
    if (trimmed.size() <= MAX_LOGGED_CHARS) {
        m_view = trimmed;
        return;
    }
    m_storage = cut_to_limit(trimmed);
    m_owned = true;
}

std::string truncate_string(std::string_view text) { return std::string(BoundedText(text).view()); }

} // namespace logging
