// The key vocabulary and the keysyms that keys and typed text send.
#include "cua_actions/x11/key_names.h"
#include "cua_actions/x11/text_keysyms.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

namespace {

using namespace cua_actions::x11;

TEST(KeyNames, VocabularyGivesTheVirtualKeys)
{
    struct Row {
        char const* name;
        std::optional<std::uint16_t> vk;
    };
    Row const rows[] = {{"a", 0x41},        {"7", 0x37},     {" z ", 0x5A},   {"delete", 0x08}, {"forward_delete", 0x2E},
                        {"cmd", 0x11},      {"option", 0x12}, {"super", 0x5B}, {"f1", 0x70},     {"f9", 0x78},
                        {"f12", 0x7B},      {"ret", 0x0D},   {"", std::nullopt}, {"é", std::nullopt},
                        {".", std::nullopt}, {"f13", std::nullopt}, {"Enter", std::nullopt}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(win_key_name_to_vk(row.name), row.vk);
    }
}

TEST(KeyNames, NamesAreCleanedAsEachActionAsks)
{
    EXPECT_EQ(normalise_press_name("Key.ENTER"), "enter");
    EXPECT_EQ(normalise_press_name("key.enter"), "key.enter");
    EXPECT_EQ(normalise_press_name("'a'"), "'a'");
    EXPECT_EQ(normalise_combination_name("'ctrl'"), "ctrl");
    EXPECT_EQ(normalise_combination_name("Key.CMD"), "ctrl");
    EXPECT_EQ(normalise_combination_name("\"alt\""), "option");
    EXPECT_EQ(normalise_combination_name("delete"), "backspace");
    EXPECT_EQ(normalise_combination_name("Ä"), "ä");
}

TEST(KeyNames, KeysymsOfKeysAndText)
{
    EXPECT_EQ(key_name_keysym("a"), XK_a);
    EXPECT_EQ(key_name_keysym("ctrl"), XK_Control_L);
    EXPECT_EQ(key_name_keysym("forwarddelete"), XK_Delete);
    EXPECT_EQ(key_name_keysym("."), XK_period) << "punctuation presses its own keysym, not Delete";
    EXPECT_EQ(key_name_keysym("nokey"), std::nullopt);
    EXPECT_EQ(text_keysyms("aé✓\r\n\t😀"),
              (std::vector<unsigned long>{XK_a, XK_eacute, 0x1002713, XK_Return, XK_Tab, 0x101F600}));
    EXPECT_EQ(code_point_count("aé✓😀"), 4u) << "a character outside the BMP counts once";
}

} // namespace
