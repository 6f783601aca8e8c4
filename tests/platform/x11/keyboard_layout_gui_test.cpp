/*
 * Changes the X server's keymap with setxkbmap and checks what the layout query and the input
 * status make of it. The fixture skips without a display or the tool, keeps a connection open
 * during the test and goes back to us at the end. A test sets a layout first and asks afterwards.
 */
#include "app/run/keyboard_input.h"
#include "platform/keyboard_layout.h"

#include <gtest/gtest.h>

#include "x11_session.h"

namespace {

class KeyboardLayoutOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!x11_session::has_display())
            GTEST_SKIP() << "no X display";
        if (!x11_session::has_program("setxkbmap"))
            GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
        ASSERT_TRUE(m_held) << "cannot open the X display";
    }
    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp, when there may be no connection and no keymap
        // to put back.
        if (m_held)
            (void)x11_session::run("setxkbmap us");
    }

    void set_layout(std::string const& arguments) { ASSERT_TRUE(x11_session::run("setxkbmap " + arguments)); }

    x11_session::HeldDisplay m_held;
};

TEST_F(KeyboardLayoutOnX, TheStatusFollowsTheLayout)
{
    struct Row {
        char const* layout;
        char const* source_id;
        bool needs_warning;
    };
    // us comes again at the end, so a status still held from ru would show.
    Row const rows[] = {
        {"us", "0x0409", false},
        {"cn", "0x0804", true},
        {"gb", "0x0809", false},
        {"ru", "0x0419", true},
        {"us", "0x0409", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.layout);
        set_layout(row.layout);
        EXPECT_EQ(keyboard_layout::current_layout_name(), row.layout);
        auto const status = keyboard_input::get_keyboard_input_status();
        EXPECT_EQ(status.source_id, row.source_id);
        EXPECT_EQ(status.needs_warning, row.needs_warning);
        EXPECT_EQ(status.is_english, !row.needs_warning);
    }
}

TEST_F(KeyboardLayoutOnX, WithSeveralLayoutsTheActiveGroupCounts)
{
    // A fresh keymap starts in its first group.
    set_layout("-layout cn,us");
    // cn is in both lists, yet it gives 0x0804 only when it stands first; being listed is not
    // enough.
    EXPECT_EQ(keyboard_layout::current_layout_name(), "cn");
    EXPECT_EQ(keyboard_layout::current_input_language_id(), 0x0804);
    set_layout("-layout us,cn");
    EXPECT_EQ(keyboard_layout::current_layout_name(), "us");
    EXPECT_EQ(keyboard_layout::current_input_language_id(), 0x0409);
}

TEST_F(KeyboardLayoutOnX, ALayoutOutsideTheTableIsUnknownAndRaisesNoWarning)
{
    set_layout("epo"); // Esperanto: no input language of its own
    auto const status = keyboard_input::get_keyboard_input_status();
    EXPECT_EQ(status.source_id, "unknown");
    EXPECT_TRUE(status.is_english);
    EXPECT_FALSE(status.needs_warning);
}

} // namespace
