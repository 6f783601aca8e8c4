// Reads of the properties that clients and window managers put on top-level windows: title, owning process,
// class, and the iconic and hidden states. A property that is absent or of another type reads as empty.
// Blocking (round trips to the server); the thread that owns the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace platform_x11 {

[[nodiscard]] unsigned long intern_atom(_XDisplay* display, char const* name);

// The items of a format-32 property as longs.
[[nodiscard]] std::vector<unsigned long> long_property(_XDisplay* display, unsigned long window,
                                                       unsigned long property, unsigned long type);
// The bytes of a format-8 property.
[[nodiscard]] std::string text_property(_XDisplay* display, unsigned long window, unsigned long property,
                                        unsigned long type);

// _NET_WM_NAME (UTF-8), else WM_NAME; empty when the window has neither.
[[nodiscard]] std::string window_title(_XDisplay* display, unsigned long window);
// From _NET_WM_PID, else from the server's view of the client (XRes); 0 when unknown.
[[nodiscard]] std::uint32_t window_pid(_XDisplay* display, unsigned long window);
// WM_STATE says Iconic.
[[nodiscard]] bool is_iconic(_XDisplay* display, unsigned long window);
// WM_STATE says Iconic, or _NET_WM_STATE holds _NET_WM_STATE_HIDDEN.
[[nodiscard]] bool is_minimised(_XDisplay* display, unsigned long window);
// The class part of WM_CLASS (its second string); nothing when the property is absent or the class empty.
[[nodiscard]] std::optional<std::string> window_class(_XDisplay* display, unsigned long window);

} // namespace platform_x11
