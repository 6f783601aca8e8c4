// The keysyms that type a text, one per code point: line feed and tab as their keys, Latin-1 as its own codes,
// everything else as a Unicode keysym; a carriage return before a line feed sends nothing. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace cua_actions::x11 {

[[nodiscard]] std::vector<unsigned long> text_keysyms(std::string_view utf8);
[[nodiscard]] std::size_t code_point_count(std::string_view utf8);

} // namespace cua_actions::x11
