// The red ring shown around a click, so the user sees where the agent clicked. It is a window on the action's own
// connection that takes no input, so the click reaches what lies beneath; it goes with the connection, when the
// process ends. No thread and no second connection: a click costs no more to start and to end than its events.
#pragma once

#include <cstdint>

struct _XDisplay;

namespace cua_actions::x11 {

// Maps the ring centred on the point; a server without the extensions it needs shows none (told on stderr).
void show_click_indicator(_XDisplay* display, std::int32_t x, std::int32_t y);

} // namespace cua_actions::x11
