// The red ring shown for a second around a click, so the user sees where the agent clicked. It lives on a
// thread of its own with its own X connection; the window takes no input, so the click reaches what lies
// beneath. Nobody waits for the thread: the ring also goes when the process ends.
#pragma once

#include <cstdint>

namespace cua_actions::x11 {

// Returns at once; false when the thread cannot be started.
[[nodiscard]] bool show_click_indicator(std::int32_t x, std::int32_t y);

} // namespace cua_actions::x11
