// The top-level windows as screen capture offers them, and the image of one. The windows are those the window
// manager lists (_NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST), else the client windows under the root's
// children; without a window
// manager, override-redirect windows (menus, tooltips) and withdrawn ones are left out.
// Blocking (round trips to the server); the thread that owns the connection.
#pragma once

#include "platform/x11/screen_grab.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct _XDisplay;

namespace platform_x11 {

struct CaptureWindow {
    unsigned long id = 0;
    // 0 when neither _NET_WM_PID nor the server knows the owner.
    std::uint32_t pid = 0;
    bool minimised = false;
    std::string title = {};
    // The WM_CLASS class, else the owner's /proc/<pid>/comm; may be empty.
    std::string app_name = {};
    // Position of the window's content on the desktop, and its size; physical pixels.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Topmost first where the desktop tells the stacking (else the manager's order, oldest first). Windows that
// vanish while they are read are left out.
[[nodiscard]] std::vector<CaptureWindow> list_capture_windows(_XDisplay* display);

// The window's own pixels: the off-screen pixmap a compositing manager keeps for it, else what the window shows
// on the screen now. The error names what failed ("window 123 is gone", the X error text).
[[nodiscard]] std::expected<RootGrab, std::string> capture_window_image(_XDisplay* display, unsigned long window);

} // namespace platform_x11
