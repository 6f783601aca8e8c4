// The top-level windows of the desktop, top of the stack first, as the window manager lists them
// (_NET_CLIENT_LIST_STACKING), else the root's children; and the moves `open_app` makes on one of them:
// restore, place, maximise, focus. Blocking; the thread that owns the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace cua_actions::x11 {

struct TopWindow {
    unsigned long id = 0;
    std::string title = {};
    bool visible = false; // viewable, or iconic
    bool tool = false;    // override-redirect, or a window type other than normal
};

[[nodiscard]] std::vector<TopWindow> list_top_windows(_XDisplay* display);
// The first visible, titled, non-tool window whose lower-cased title holds a term; earlier terms win over the
// stacking order.
[[nodiscard]] std::optional<TopWindow> find_window_any(_XDisplay* display, std::vector<std::string> const& terms);

[[nodiscard]] bool has_window_manager(_XDisplay* display);
[[nodiscard]] bool is_maximised(_XDisplay* display, unsigned long window);
void restore_window(_XDisplay* display, unsigned long window);
// Nothing when the geometry cannot be read.
struct WindowSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};
[[nodiscard]] std::optional<WindowSize> window_size(_XDisplay* display, unsigned long window);
void move_resize(_XDisplay* display, unsigned long window, std::int32_t x, std::int32_t y, std::int32_t width,
                 std::int32_t height);
// By _NET_WM_STATE with a window manager, else by covering the display.
void maximise(_XDisplay* display, unsigned long window, std::int32_t x, std::int32_t y, std::int32_t width,
              std::int32_t height);
void request_focus(_XDisplay* display, unsigned long window);
// The window that has the focus: the manager's active window, else the input focus' top-level window.
[[nodiscard]] unsigned long focused_window(_XDisplay* display);

} // namespace cua_actions::x11
