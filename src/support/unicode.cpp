#include "support/unicode.h"

#include "support/ascii.h"
#include "support/utf8.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cassert>

namespace unicode {

static bool is_ascii_text(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

static std::string utf8_of(icu::UnicodeString const& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// NB: ICU's own normaliser instances are built once and shared; getting one fails only when ICU's data is
// missing from the installation, which no caller could repair.
static std::string normalized(std::string_view text, icu::Normalizer2 const* (*instance)(UErrorCode&))
{
    if (is_ascii_text(text))
        return std::string(text); // ASCII is unchanged by every normalisation form
    UErrorCode status = U_ZERO_ERROR;
    icu::Normalizer2 const* normalizer = instance(status);
    assert(U_SUCCESS(status) && normalizer && "ICU's normalisation data is installed");
    auto const source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    auto const result = normalizer->normalize(source, status);
    assert(U_SUCCESS(status) && "normalising a UTF-16 text held in memory cannot fail");
    return utf8_of(result);
}

std::string to_nfc(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFCInstance); }

std::string to_nfkc(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFKCInstance); }

std::string to_lower(std::string_view text)
{
    auto lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    lowered.toLower(icu::Locale::getRoot());
    return utf8_of(lowered);
}

std::string to_upper(std::string_view text)
{
    if (is_ascii_text(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    auto uppered = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    uppered.toUpper(icu::Locale::getRoot());
    return utf8_of(uppered);
}

std::string to_lower_each(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto const decoded = utf8::decode(text, at);
        char32_t const code_point = decoded.length == 0 ? 0xFFFD : decoded.value;
        at += decoded.length == 0 ? utf8::measure_sequence(text, at).length : decoded.length;
        if (code_point < 0x80) {
            out.push_back(ascii::to_lower(static_cast<char>(code_point)));
            continue;
        }
        // A lone code point has no neighbours, so ICU's context rules (final sigma) cannot apply.
        UChar source[2];
        int32_t source_length = 0;
        U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(code_point));
        UChar lowered[8]; // the longest full lower-case mapping is 3 UTF-16 units
        UErrorCode status = U_ZERO_ERROR;
        int32_t const length = u_strToLower(lowered, 8, source, source_length, "", &status);
        assert(U_SUCCESS(status) && length <= 8 && "one code point lower-cases into at most 3 units");
        out += utf8_of(icu::UnicodeString(lowered, length));
    }
    return out;
}

bool is_uppercase(char32_t code_point) { return u_isUUppercase(static_cast<UChar32>(code_point)) != 0; }

} // namespace unicode
