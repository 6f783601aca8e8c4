// Xlib's use of the keyboard extension, which the actions do without: they send keycodes through XTest and read
// the core keyboard map, so the two round trips every XOpenDisplay spends asking for the extension buy them
// nothing. The server keeps the extension for its other clients. Process-wide: the program calls it once, before
// the first display is opened; code that shares a process with other X clients (the tests) leaves it alone.
#pragma once

namespace cua_actions::x11 {

void do_without_keyboard_extension();

} // namespace cua_actions::x11
