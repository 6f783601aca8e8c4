/*
 * Turns shortcut text such as "ctrl+shift+2" into a Hotkey, and a Hotkey into a number and a
 * diagnostic text, without touching any display. parse_accelerator splits the text at "+" and
 * offers each part first to modifier_named, then to key_named, which yields only names that
 * is_known_key accepts. hotkey_id hashes the modifier bits and the key name, and describe prints
 * both together with that hash. The functions share nothing but constant tables, so they may run
 * on any thread and in any order.
 */
#include "platform/global_hotkeys.h"

#include "support/ascii.h"
#include "support/str_cat.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>

namespace global_hotkeys {

namespace {

// Both spellings match in any letter case, but the result is `code`: "esc" and "ESCAPE" both
// become "Escape".
struct NamedKey {
    std::string_view code;
    std::string_view accelerator; // the accelerator spelling besides the code itself; empty for none
};

// Keys with a name of their own; digits, letters, function keys and keypad digits follow a pattern instead.
constexpr std::array<NamedKey, 26> NAMED_KEYS{{
    {"Escape", "Esc"},          {"Space", ""},           {"Tab", ""},           {"Enter", "Return"},
    {"Backspace", ""},          {"Delete", "Del"},       {"Insert", ""},        {"Home", ""},
    {"End", ""},                {"PageUp", ""},          {"PageDown", ""},      {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},      {"ArrowLeft", "Left"},   {"ArrowRight", "Right"}, {"Minus", "-"},
    {"Equal", "="},             {"BracketLeft", "["},    {"BracketRight", "]"}, {"Backslash", "\\"},
    {"Semicolon", ";"},         {"Quote", "'"},          {"Backquote", "`"},    {"Comma", ","},
    {"Period", "."},            {"Slash", "/"},
}};

// Reads all of `text` after the prefix as one decimal number: "f12" with prefix "F" gives 12. A
// bare prefix, a sign, trailing characters, overflow and a leading zero ("F05") give nothing.
std::optional<unsigned> number_after(std::string_view text, std::string_view prefix)
{
    if (text.size() <= prefix.size() || !ascii::equals_ignoring_case(text.substr(0, prefix.size()), prefix))
        return std::nullopt;
    auto const digits = text.substr(prefix.size());
    unsigned value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || (digits.front() == '0' && digits.size() > 1))
        return std::nullopt;
    return value;
}

std::optional<Modifier> modifier_named(std::string_view part)
{
    struct Name {
        std::string_view text;
        Modifier modifier;
    };
    // On this platform "Command" is the Super key, and "CommandOrControl" the Control key.
    static constexpr std::array<Name, 11> NAMES{{
        {"CommandOrControl", Modifier::Control}, {"CmdOrCtrl", Modifier::Control}, {"Control", Modifier::Control},
        {"Ctrl", Modifier::Control},             {"Shift", Modifier::Shift},        {"Alt", Modifier::Alt},
        {"Option", Modifier::Alt},               {"Super", Modifier::Super},        {"Command", Modifier::Super},
        {"Cmd", Modifier::Super},                {"Meta", Modifier::Super},
    }};
    for (auto const& name : NAMES) {
        if (ascii::equals_ignoring_case(part, name.text))
            return name.modifier;
    }
    return std::nullopt;
}

// The key code name of an accelerator's key part, or nothing.
std::optional<std::string> key_named(std::string_view part)
{
    if (part.size() == 1 && ascii::is_digit(part[0]))
        return str_cat("Digit", part);
    if (part.size() == 1 && ascii::is_alpha(part[0]))
        return str_cat("Key", ascii::to_upper(part[0]));
    // Full code names must match exactly here: "KeyK" passes, "keyk" does not. The steps below
    // ignore case.
    if (is_known_key(part))
        return std::string(part);
    for (auto const& key : NAMED_KEYS) {
        if (ascii::equals_ignoring_case(part, key.code) || (!key.accelerator.empty() && ascii::equals_ignoring_case(part, key.accelerator)))
            return std::string(key.code);
    }
    // Catches the lower-case form: "f5" is rebuilt as "F5", while "F25" fails the range.
    if (auto const number = number_after(part, "F"); number && *number >= 1 && *number <= 24)
        return str_cat("F", *number);
    return std::nullopt;
}

} // namespace

// Case matters, because this judges the stored code name rather than typed text; a Hotkey filled
// in by hand must use these exact spellings.
bool is_known_key(std::string_view key)
{
    if (key.size() == 6 && key.starts_with("Digit") && ascii::is_digit(key[5]))
        return true;
    if (key.size() == 4 && key.starts_with("Key") && ascii::is_upper(key[3]))
        return true;
    if (key.size() == 7 && key.starts_with("Numpad") && ascii::is_digit(key[6]))
        return true;
    // A lone "F" or a malformed number such as "F05" falls through to the table, which has no such
    // name.
    if (key.starts_with("F")) {
        auto const digits = key.substr(1);
        unsigned value = 0;
        auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size() && digits[0] != '0')
            return value >= 1 && value <= 24;
    }
    return std::ranges::find(NAMED_KEYS, key, &NamedKey::code) != NAMED_KEYS.end();
}

std::expected<Hotkey, std::string> parse_accelerator(std::string_view text)
{
    auto invalid = [&](std::string_view reason) {
        return std::unexpected(str_cat("invalid accelerator \"", text, "\": ", reason));
    };
    if (text.empty())
        return invalid("it is empty");
    Hotkey hotkey;
    bool have_key = false;
    std::size_t start = 0;
    // The "<=" lets a trailing "+" count: for "Ctrl+" the second round starts at 5, the text's
    // size, and finds an empty part. After a proper last part, start is size + 1 and the loop
    // ends.
    while (start <= text.size()) {
        auto const end = std::min(text.find('+', start), text.size());
        auto const part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            return invalid("an empty part");
        if (auto const modifier = modifier_named(part)) {
            if (have_key)
                return invalid(str_cat("the modifier \"", part, "\" follows the key"));
            // Bits are OR-ed, so a repeated modifier changes nothing.
            hotkey.modifiers = static_cast<std::uint8_t>(hotkey.modifiers | static_cast<std::uint8_t>(*modifier));
            continue;
        }
        if (have_key)
            return invalid(str_cat("a second key \"", part, "\""));
        auto key = key_named(part);
        if (!key)
            return invalid(str_cat("unknown key \"", part, "\""));
        hotkey.key = std::move(*key);
        have_key = true;
    }
    if (!have_key)
        return invalid("no key");
    return hotkey;
}

// Modifiers go in first as a single byte: for Ctrl+Shift that byte is 3, turning 0x811c9dc5 into
// 0x811c9dc6 before the first multiplication. The arithmetic wraps at 32 bits.
std::uint32_t hotkey_id(Hotkey const& hotkey)
{
    // FNV-1a over the modifier bits and the key name, so the number does not depend on registration order.
    std::uint32_t hash = 2166136261u;
    auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 16777619u;
    };
    mix(hotkey.modifiers);
    for (char c : hotkey.key)
        mix(static_cast<unsigned char>(c));
    return hash;
}

std::string describe(Hotkey const& hotkey)
{
    // The order is fixed here, so "Shift+Ctrl+2" is shown as "Ctrl+Shift+Digit2".
    std::string text;
    auto add = [&text](std::string_view part) { text = text.empty() ? std::string(part) : str_cat(text, "+", part); };
    if (hotkey.has(Modifier::Control))
        add("Ctrl");
    if (hotkey.has(Modifier::Alt))
        add("Alt");
    if (hotkey.has(Modifier::Shift))
        add("Shift");
    if (hotkey.has(Modifier::Super))
        add("Super");
    add(hotkey.key);
    // "0x", eight digits and the terminator take 11 of the 16 bytes.
    std::array<char, 16> id{};
    std::snprintf(id.data(), id.size(), "0x%08x", hotkey_id(hotkey));
    return str_cat(text, " (id ", std::string_view(id.data()), ")");
}

} // namespace global_hotkeys
