// The displays of the desktop: the monitors of the X screen, sorted by position. Blocking (one short X
// connection); any thread.
#pragma once

#include "cua_actions/display_selection.h"

#include <vector>

namespace cua_actions {

// Never empty: without a reachable X display the one display {0, 0, 1, 1, primary} stands in.
[[nodiscard]] std::vector<WinDisplay> enumerate_displays();

} // namespace cua_actions
