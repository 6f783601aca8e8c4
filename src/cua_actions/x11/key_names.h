// The key vocabulary of the keyboard actions: names ("enter", "cmd", "f5", "a") to virtual-key codes, the
// name clean-up of "press" and "press_combination", and the X keysym that each key sends. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cua_actions::x11 {

inline constexpr std::uint16_t VK_SHIFT = 0x10;
inline constexpr std::uint16_t VK_CONTROL = 0x11;
inline constexpr std::uint16_t VK_MENU = 0x12;
inline constexpr std::uint16_t VK_LWIN = 0x5B;

// The name trimmed, then matched exactly (callers lower-case it first). A single ASCII character other than a
// letter or digit has no virtual key: it presses its own keysym instead (`key_name_keysym`).
[[nodiscard]] std::optional<std::uint16_t> win_key_name_to_vk(std::string_view name);

// "press": every "Key." removed, then lower-cased.
[[nodiscard]] std::string normalise_press_name(std::string_view name);
// "press_combination": as "press", quotation marks and apostrophes removed too, and the aliases "cmd",
// "command", "alt", "esc", "ret" and "delete" replaced by the names the table knows them by.
[[nodiscard]] std::string normalise_combination_name(std::string_view name);

// The keysym a virtual key sends; letters send their small letter.
[[nodiscard]] std::optional<unsigned long> vk_to_keysym(std::uint16_t vk);
// The keysym of a key name: its virtual key's, or a single ASCII punctuation character's own.
[[nodiscard]] std::optional<unsigned long> key_name_keysym(std::string_view name);

} // namespace cua_actions::x11
