// The keyboard layout that X applies to key presses right now, as the input language identifier that the
// interface compares (the identifiers of the Windows language tables, 0x0409 for English (United States)).
// X keeps one layout per keyboard for the whole display rather than one per window, so the answer is that of
// the core keyboard. Anything X cannot show (no display, a layout outside the table, the open state of an input
// method) gives 0, the unknown identifier. Any thread; each query uses its own short-lived connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyboard_layout {

// The identifier of an XKB layout name ("us", "gb", "cn", "de(nodeadkeys)"); the variant in parentheses is
// ignored. 0 for a name outside the table.
[[nodiscard]] std::uint16_t language_id_for_layout(std::string_view layout);

// The layout of a group from the layout list of the keymap's rule names ("us,cn": group 1 is "cn"), without
// its variant; nothing when the list has no entry for the group.
[[nodiscard]] std::optional<std::string> layout_from_rule_layouts(std::string_view layouts, unsigned group);

// The layout of a group from the keymap's symbols name ("pc+us+cn:2+inet(evdev)": group 0 is "us", group 1
// "cn"); the parts that are not layouts (pc, inet, group, level3 ...) are skipped. Nothing when none fits.
[[nodiscard]] std::optional<std::string> layout_from_symbols_name(std::string_view symbols, unsigned group);

// The layout name of the active group of the display's core keyboard, or nothing when the display cannot be
// opened, has no XKB, or names no layout for that group. An empty display name means $DISPLAY.
[[nodiscard]] std::optional<std::string> current_layout_name(std::string const& display_name = {});

// language_id_for_layout(current_layout_name()), 0 when there is no layout.
[[nodiscard]] std::uint16_t current_input_language_id(std::string const& display_name = {});

} // namespace keyboard_layout
