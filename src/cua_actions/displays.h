// The displays of the desktop: the monitors of the X screen, sorted by position. Blocking (one short X
// connection); any thread.
#pragma once

#include "cua_actions/display_selection.h"

#include <vector>

struct _XDisplay;

namespace cua_actions {

// Never empty: without a reachable X display the one display {0, 0, 1, 1, primary} stands in.
[[nodiscard]] std::vector<WinDisplay> enumerate_displays();
// The same on an open connection.
[[nodiscard]] std::vector<WinDisplay> enumerate_displays_on(_XDisplay* display);

} // namespace cua_actions
