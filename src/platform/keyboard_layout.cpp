/*
 * Turns XKB layout names into numeric input language identifiers, and picks one group's layout out
 * of the two textual forms in which a keymap names its layouts. Both parsers cut the text into
 * pieces at a separator, strip blanks and the variant from a piece, and return the name of the
 * piece that belongs to the zero-based group. The lookup strips its argument again, so a raw name
 * such as "de(nodeadkeys)" works as well as a parsed one. The helpers return views into the
 * caller's text, which is why the parsers copy the name into a string before returning.
 */
#include "platform/keyboard_layout.h"

#include "support/ascii.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace keyboard_layout {

namespace {

struct LayoutLanguage {
    // Must be lower case: the lookup lowers its input and then compares exactly.
    std::string_view layout;
    // Never 0 in the table, as 0 is the answer for an unknown layout.
    std::uint16_t language_id;
};

// XKB layout names and the language each is written for. Where one XKB name covers several regions
// ("ca", "ch", "latam") it gets the region its default variant is made for.
constexpr std::array<LayoutLanguage, 56> LAYOUT_LANGUAGES{{
    {"am", 0x042b},    {"ara", 0x0401},   {"at", 0x0c07},  {"au", 0x0c09},  {"az", 0x042c},  {"be", 0x080c},
    {"bg", 0x0402},    {"br", 0x0416},    {"by", 0x0423},  {"ca", 0x0c0c},  {"ch", 0x0807},  {"cn", 0x0804},
    {"cz", 0x0405},    {"de", 0x0407},    {"dk", 0x0406},  {"ee", 0x0425},  {"es", 0x0c0a},  {"fi", 0x040b},
    {"fo", 0x0438},    {"fr", 0x040c},    {"gb", 0x0809},  {"ge", 0x0437},  {"gr", 0x0408},  {"hr", 0x041a},
    {"hu", 0x040e},    {"ie", 0x1809},    {"il", 0x040d},  {"in", 0x0439},  {"iq", 0x0801},  {"ir", 0x0429},
    {"is", 0x040f},    {"it", 0x0410},    {"jp", 0x0411},  {"kr", 0x0412},  {"kz", 0x043f},  {"latam", 0x080a},
    {"lt", 0x0427},    {"lv", 0x0426},    {"mk", 0x042f},  {"mn", 0x0450},  {"mt", 0x043a},  {"nl", 0x0413},
    {"no", 0x0414},    {"pl", 0x0415},    {"pt", 0x0816},  {"ro", 0x0418},  {"ru", 0x0419},  {"se", 0x041d},
    {"si", 0x0424},    {"sk", 0x041b},    {"th", 0x041e},  {"tr", 0x041f},  {"tw", 0x0404},  {"ua", 0x0422},
    {"us", 0x0409},    {"vn", 0x042a},
}};

// Parts of a symbols name that add keys or options to a layout but are no layout themselves.
constexpr std::array<std::string_view, 26> NON_LAYOUT_PARTS{
    "pc",    "inet",      "group", "level3",   "level5",   "ctrl",       "compose", "altwin",   "keypad",
    "kpdl",  "srvr_ctrl", "caps",  "capslock", "eurosign", "lv3",        "lv5",     "nbsp",     "terminate",
    "shift", "numpad",    "typo",  "grab",     "parens",   "scrolllock", "empty",   "rupeesign",
};

std::string_view trim_blanks(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t");
    // Empty or all-blank text ends here, so the search from the back below is sure to find a
    // character.
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// "de(nodeadkeys)" -> "de".
std::string_view without_variant(std::string_view layout) { return trim_blanks(layout.substr(0, layout.find('('))); }

// The comparison is exact and case-sensitive, and an empty name, as from "us++cn", counts as no
// layout.
bool is_layout_part(std::string_view name)
{
    return !name.empty() && std::ranges::find(NON_LAYOUT_PARTS, name) == NON_LAYOUT_PARTS.end();
}

// "cn:2" -> {"cn", 1}; "us" -> {"us", nothing}; a malformed group index -> nothing at all.
std::optional<std::pair<std::string_view, std::optional<unsigned>>> split_group(std::string_view part)
{
    auto const colon = part.find(':');
    if (colon == std::string_view::npos)
        return std::pair{part, std::optional<unsigned>()};
    auto const digits = part.substr(colon + 1);
    unsigned number = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Refuses an empty index, trailing characters and overflow; 0 is refused too, because number -
    // 1 would wrap to the largest unsigned value.
    if (error != std::errc() || end != digits.data() + digits.size() || number == 0)
        return std::nullopt;
    return std::pair{part.substr(0, colon), std::optional<unsigned>(number - 1)};
}

} // namespace

std::uint16_t language_id_for_layout(std::string_view layout)
{
    auto const name = ascii::to_lower(without_variant(layout));
    auto const found = std::ranges::find(LAYOUT_LANGUAGES, std::string_view(name), &LayoutLanguage::layout);
    return found == LAYOUT_LANGUAGES.end() ? 0 : found->language_id;
}

std::optional<std::string> layout_from_rule_layouts(std::string_view layouts, unsigned group)
{
    unsigned index = 0;
    std::size_t start = 0;
    while (start <= layouts.size()) {
        // Without a further comma the entry runs to the end of the text, and start then passes
        // size(), which ends the loop.
        auto const comma = std::min(layouts.find(',', start), layouts.size());
        if (index == group) {
            auto const name = without_variant(layouts.substr(start, comma - start));
            // An empty entry still uses up its group: in "us,,cn" group 1 gives nothing and group
            // 2 gives "cn".
            if (name.empty())
                return std::nullopt;
            return std::string(name);
        }
        ++index;
        start = comma + 1;
    }
    return std::nullopt;
}

std::optional<std::string> layout_from_symbols_name(std::string_view symbols, unsigned group)
{
    bool first_layout_seen = false;
    std::size_t start = 0;
    while (start <= symbols.size()) {
        auto const plus = std::min(symbols.find('+', start), symbols.size());
        auto const part = symbols.substr(start, plus - start);
        // Advanced before the checks below, since each continue would otherwise read the same part
        // forever.
        start = plus + 1;
        auto const split = split_group(part);
        if (!split)
            continue;
        // The index is split off first because stripping the variant drops everything from the
        // parenthesis on: "de(nodeadkeys):2" would lose its ":2".
        auto const name = without_variant(split->first);
        if (!is_layout_part(name))
            continue;
        // The first layout without an index is group 1; later ones name theirs (":2", ":3", ":4").
        unsigned const part_group = split->second.value_or(first_layout_seen ? ~0u : 0u);
        // Set only for real layouts, so a leading "pc" leaves group 0 to "us". A later layout
        // without an index gets ~0u, which matches no ordinary group.
        first_layout_seen = true;
        if (part_group == group)
            return std::string(name);
    }
    return std::nullopt;
}

std::uint16_t current_input_language_id(std::string const& display_name)
{
    auto const layout = current_layout_name(display_name);
    return layout ? language_id_for_layout(*layout) : 0;
}

} // namespace keyboard_layout
