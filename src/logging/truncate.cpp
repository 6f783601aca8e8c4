#include "logging/truncate.h"

#include "logging/bounded_text.h"

#include "support/unicode_trim.h"

#include <optional>

namespace logging {

static constexpr std::string_view REPLACEMENT = "\uFFFD";

// Length of the well-formed sequence at the start of text, 0 when malformed.
static std::size_t sequence_length(std::string_view text)
{
    auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    if (text.size() < length)
        return 0;
    auto second = static_cast<unsigned char>(text[1]);
    if (second < low || second > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

std::string replace_invalid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto length = sequence_length(text);
        if (length == 0) {
            out.append(REPLACEMENT);
            // Skip the lead byte and any continuation bytes that belonged to the broken sequence.
            std::size_t skip = 1;
            while (skip < text.size() && skip < 4 && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80)
                ++skip;
            text.remove_prefix(skip);
            continue;
        }
        out.append(text.substr(0, length));
        text.remove_prefix(length);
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
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return std::nullopt;
    }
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
    if (!string_utils::is_valid_utf8(trimmed)) {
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
