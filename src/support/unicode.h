// Unicode normalisation, case mapping and character properties for names that must compare the same on every
// machine (package paths, template folder names). Backed by ICU's root-locale data, so no user locale changes a
// result. Input is UTF-8; an ill-formed sequence is taken as U+FFFD. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace unicode {

// Normalization Form C: canonical composition ("e" + U+0301 becomes U+00E9).
[[nodiscard]] std::string to_nfc(std::string_view text);

// Normalization Form KC: compatibility composition (full-width letters and digits become plain ones).
[[nodiscard]] std::string to_nfkc(std::string_view text);

// The full lower-case mapping of the whole text, with its context rules (a capital sigma at the end of a word
// becomes the final sigma).
[[nodiscard]] std::string to_lower(std::string_view text);

// The full upper-case mapping of the whole text ("ß" becomes "SS", the long s U+017F becomes "S").
[[nodiscard]] std::string to_upper(std::string_view text);

// The full lower-case mapping of each code point on its own, without context: a capital sigma always becomes the
// medial sigma, and U+0130 becomes "i" followed by U+0307.
[[nodiscard]] std::string to_lower_each(std::string_view text);

// The Unicode Uppercase property (ASCII A-Z among them).
[[nodiscard]] bool is_uppercase(char32_t code_point);

} // namespace unicode
