// ASCII character tests and case mapping, for names, keys, schemes and settings whose letters are ASCII by their
// definition; a byte outside ASCII is never a letter or a digit here and keeps its case. Text a person wrote and
// compares as a person reads it goes through support/unicode instead. Pure; any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace ascii {

// A value wider than a byte (a code point, an int from a C call) cannot reach these tests: cut to its low byte,
// U+0430 would read as '0' and U+0171 as 'q'. Decode first and test the code point against its own range.
template <typename T>
concept wider_than_a_byte = std::integral<T> && (sizeof(T) > 1);

// Each test takes one byte and answers false for every byte of 0x80 and above, whatever the sign of `char`.
[[nodiscard]] constexpr bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
[[nodiscard]] constexpr bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
[[nodiscard]] constexpr bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
[[nodiscard]] constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
// 0-9, a-f, A-F.
[[nodiscard]] constexpr bool is_hex_digit(unsigned char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// 0-9, a-f: digests and identifiers are written in lower case.
[[nodiscard]] constexpr bool is_lower_hex_digit(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

template <wider_than_a_byte T> bool is_upper(T) = delete;
template <wider_than_a_byte T> bool is_lower(T) = delete;
template <wider_than_a_byte T> bool is_alpha(T) = delete;
template <wider_than_a_byte T> bool is_digit(T) = delete;
template <wider_than_a_byte T> bool is_alnum(T) = delete;
template <wider_than_a_byte T> bool is_hex_digit(T) = delete;
template <wider_than_a_byte T> bool is_lower_hex_digit(T) = delete;

// A byte of 0x80 and above keeps its value.
[[nodiscard]] constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] constexpr char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

template <wider_than_a_byte T> char to_lower(T) = delete;
template <wider_than_a_byte T> char to_upper(T) = delete;

// The text with its ASCII capitals in lower case; every other byte as it was.
[[nodiscard]] inline std::string to_lower(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered)
        c = to_lower(c);
    return lowered;
}

// The text with its ASCII small letters in capitals; every other byte as it was.
[[nodiscard]] inline std::string to_upper(std::string_view text)
{
    std::string raised(text);
    for (char& c : raised)
        c = to_upper(c);
    return raised;
}

// Equal when lower-casing the ASCII capitals of both makes them equal.
[[nodiscard]] constexpr bool equals_ignoring_case(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (to_lower(left[i]) != to_lower(right[i]))
            return false;
    }
    return true;
}

// True when the text begins with the prefix, ASCII capitals compared as small letters.
[[nodiscard]] constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

} // namespace ascii
