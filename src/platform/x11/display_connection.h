// The connection to the X display that the desktop actions and screen capture share. Opening prepares Xlib for
// threads once per process (before the first connection, as Xlib requires) and installs an error handler that
// records X errors instead of ending the process. Any thread; one connection is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

struct _XDisplay; // Xlib's Display, kept out of this header

namespace platform_x11 {

struct DisplayCloser {
    void operator()(_XDisplay* display) const;
};
using DisplayConnection = std::unique_ptr<_XDisplay, DisplayCloser>;

// Opens $DISPLAY; null when it is unset or the server cannot be reached.
[[nodiscard]] DisplayConnection open_display();

// The text of the last X error reported on this thread since the previous call, and clears it; nothing when none
// came. Call after XSync to see the errors of the requests before it.
[[nodiscard]] std::optional<std::string> take_x_error();

} // namespace platform_x11
