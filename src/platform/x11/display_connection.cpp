#include "platform/x11/display_connection.h"

#include <X11/Xlib.h>

#include <mutex>
#include <utility>

namespace platform_x11 {

namespace {

// Each thread uses its own connection, so the error of a request belongs to the thread that sent it.
thread_local std::optional<std::string> s_last_error;

int record_x_error(Display* display, XErrorEvent* event)
{
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    s_last_error = text;
    return 0;
}

} // namespace

void DisplayCloser::operator()(_XDisplay* display) const { XCloseDisplay(display); }

DisplayConnection open_display()
{
    static std::once_flag s_prepared;
    std::call_once(s_prepared, [] {
        XInitThreads();
        // NB: Xlib's default handler ends the process, which would leave the caller without an answer.
        XSetErrorHandler(record_x_error);
    });
    return DisplayConnection(XOpenDisplay(nullptr));
}

std::optional<std::string> take_x_error() { return std::exchange(s_last_error, std::nullopt); }

} // namespace platform_x11
