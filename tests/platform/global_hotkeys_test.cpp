#include "platform/global_hotkeys.h"

#include <gtest/gtest.h>

namespace {

using global_hotkeys::Hotkey;
using global_hotkeys::Modifier;
using global_hotkeys::modifier_bits;

TEST(Accelerator, ReadsModifiersAndOneKey)
{
    struct Row {
        char const* text;
        Hotkey expected;
    };
    Row const rows[] = {
        {"CommandOrControl+Shift+2", {modifier_bits({Modifier::Control, Modifier::Shift}), "Digit2"}},
        {"CmdOrCtrl+shift+2", {modifier_bits({Modifier::Control, Modifier::Shift}), "Digit2"}},
        {"Escape", {0, "Escape"}},
        {"Esc", {0, "Escape"}},
        {"Shift+Escape", {modifier_bits({Modifier::Shift}), "Escape"}},
        {"Ctrl+Alt+K", {modifier_bits({Modifier::Control, Modifier::Alt}), "KeyK"}},
        {"Super+KeyK", {modifier_bits({Modifier::Super}), "KeyK"}},
        {"Command+F12", {modifier_bits({Modifier::Super}), "F12"}},
        {"Alt+Numpad2", {modifier_bits({Modifier::Alt}), "Numpad2"}},
        {"Control+Up", {modifier_bits({Modifier::Control}), "ArrowUp"}},
        {"Ctrl+/", {modifier_bits({Modifier::Control}), "Slash"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto const parsed = global_hotkeys::parse_accelerator(row.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, row.expected);
    }
}

TEST(Accelerator, RefusesMalformedTexts)
{
    struct Row {
        char const* text;
        char const* error;
    };
    Row const rows[] = {
        {"", "invalid accelerator \"\": it is empty"},
        {"Ctrl+Shift", "invalid accelerator \"Ctrl+Shift\": no key"},
        {"Ctrl++2", "invalid accelerator \"Ctrl++2\": an empty part"},
        {"Ctrl+2+3", "invalid accelerator \"Ctrl+2+3\": a second key \"3\""},
        {"2+Ctrl", "invalid accelerator \"2+Ctrl\": the modifier \"Ctrl\" follows the key"},
        {"Hyper+2", "invalid accelerator \"Hyper+2\": unknown key \"Hyper\""},
        {"F25", "invalid accelerator \"F25\": unknown key \"F25\""},
        {"F01", "invalid accelerator \"F01\": unknown key \"F01\""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto const parsed = global_hotkeys::parse_accelerator(row.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), row.error);
    }
}

TEST(HotkeyIdentity, IsStableAndTellsCombinationsApart)
{
    Hotkey const abort{modifier_bits({Modifier::Control, Modifier::Shift}), "Digit2"};
    EXPECT_EQ(global_hotkeys::hotkey_id(abort), global_hotkeys::hotkey_id(Hotkey{abort}));
    EXPECT_NE(global_hotkeys::hotkey_id(abort), global_hotkeys::hotkey_id({modifier_bits({Modifier::Shift}), "Digit2"}));
    EXPECT_NE(global_hotkeys::hotkey_id(abort), global_hotkeys::hotkey_id({abort.modifiers, "Digit3"}));

    auto const text = global_hotkeys::describe(abort);
    EXPECT_TRUE(text.starts_with("Ctrl+Shift+Digit2 (id 0x")) << text;
    EXPECT_EQ(global_hotkeys::describe({0, "Escape"}).substr(0, 11), "Escape (id ");
}

TEST(GlobalHotkeysService, ReportsADisplayItCannotOpen)
{
    auto const service = global_hotkeys::GlobalHotkeys::start([](auto const&) {}, ":9876");
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error(), "cannot open display \":9876\"");
}

} // namespace
