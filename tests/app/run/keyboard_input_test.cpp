/*
 * Checks that a keyboard's language identifier becomes a status whose English flag depends on the
 * low ten bits alone, whose source id is zero-padded lowercase hex, and whose warning is the
 * opposite of that flag. Identifier 0 stands for an unknown keyboard and counts as English.
 */
#include "app/run/keyboard_input.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyboardInputStatus, FollowsThePrimaryLanguageOfTheIdentifier)
{
    struct Row {
        char const* name;
        std::uint16_t language_id;
        char const* source_id;
        bool is_english;
    };
    // 0x0809 & 0x3ff is 0x009, the same as for 0x0409 and 0xfc09, while 0x0804 gives 0x004.
    Row const rows[] = {
        {"english united states", 0x0409, "0x0409", true},
        {"chinese simplified", 0x0804, "0x0804", false},
        {"english united kingdom: only the primary language counts", 0x0809, "0x0809", true},
        {"english australia", 0x0c09, "0x0c09", true},
        {"japanese", 0x0411, "0x0411", false},
        {"german", 0x0407, "0x0407", false},
        {"a sublanguage above the low ten bits keeps english", 0xfc09, "0xfc09", true},
        {"short identifiers are zero-padded", 0x0019, "0x0019", false},
        {"unknown never warns", 0, "unknown", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const status = keyboard_input::keyboard_input_status(row.language_id);
        EXPECT_EQ(status.source_id, row.source_id);
        EXPECT_EQ(status.is_english, row.is_english);
        EXPECT_EQ(status.needs_warning, !row.is_english);
    }
}

TEST(KeyboardInputStatus, AnswersItsKeysInDeclaredOrder)
{
    auto const json = keyboard_input::to_ordered_json(keyboard_input::keyboard_input_status(0x0804));
    // Comparing the dumped text, not a parsed value, makes the key order part of the check.
    EXPECT_EQ(json.dump(), R"({"sourceId":"0x0804","isEnglish":false,"needsWarning":true})");
}

} // namespace
