#include "platform/keyboard_layout.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyboardLayoutLanguage, MapsLayoutNamesToInputLanguages)
{
    struct Row {
        char const* layout;
        std::uint16_t expected;
    };
    Row const rows[] = {
        {"us", 0x0409},       {"gb", 0x0809},   {"cn", 0x0804},           {"de", 0x0407}, {"fr", 0x040c},
        {"jp", 0x0411},       {"kr", 0x0412},   {"ru", 0x0419},           {"tw", 0x0404}, {"latam", 0x080a},
        {"de(nodeadkeys)", 0x0407},             {"us(intl)", 0x0409},     {"GB", 0x0809},
        {"", 0},              {"xx", 0},        {"(intl)", 0},            {"usa", 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.layout);
        EXPECT_EQ(keyboard_layout::language_id_for_layout(row.layout), row.expected);
    }
}

TEST(KeyboardLayoutNames, PickTheLayoutOfTheGroup)
{
    struct Row {
        char const* name;
        char const* text;
        unsigned group;
        std::optional<std::string> from_rules;
        std::optional<std::string> from_symbols;
    };
    Row const rows[] = {
        {"one layout", "us", 0, "us", std::nullopt},
        {"second group", "us,cn", 1, "cn", std::nullopt},
        {"group past the list", "us,cn", 2, std::nullopt, std::nullopt},
        {"variant dropped", "de(nodeadkeys),us", 0, "de", std::nullopt},
        {"empty entry", "us,,ru", 1, std::nullopt, std::nullopt},
        {"symbols, first group", "pc+us+cn:2+inet(evdev)", 0, std::nullopt, "us"},
        {"symbols, second group", "pc+us+cn:2+inet(evdev)", 1, std::nullopt, "cn"},
        {"symbols with options", "pc+gb+inet(evdev)+group(alt_shift_toggle)+level3(ralt_switch)", 0, std::nullopt,
         "gb"},
        {"symbols, variant", "pc+de(nodeadkeys)+ru:2+inet(evdev)", 1, std::nullopt, "ru"},
        {"symbols, missing group", "pc+us+inet(evdev)", 1, std::nullopt, std::nullopt},
        {"symbols, malformed index", "pc+us+cn:x+inet(evdev)", 1, std::nullopt, std::nullopt},
        {"symbols, no layout", "pc+inet(evdev)", 0, std::nullopt, std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string_view(row.text).find('+') == std::string_view::npos)
            EXPECT_EQ(keyboard_layout::layout_from_rule_layouts(row.text, row.group), row.from_rules);
        else
            EXPECT_EQ(keyboard_layout::layout_from_symbols_name(row.text, row.group), row.from_symbols);
    }
}

TEST(KeyboardLayoutCurrent, NoDisplayIsTheUnknownLayout)
{
    EXPECT_EQ(keyboard_layout::current_layout_name(":9876"), std::nullopt);
    EXPECT_EQ(keyboard_layout::current_input_language_id(":9876"), 0);
}

} // namespace
