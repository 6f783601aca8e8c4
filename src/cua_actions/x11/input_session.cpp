#include "cua_actions/x11/input_session.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace cua_actions::x11 {

std::expected<InputSession, std::string> InputSession::open()
{
    auto display = platform_x11::open_display();
    if (!display)
        return std::unexpected("Cannot open X display");
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
        return std::unexpected("XTest extension is not available");
    return InputSession(std::move(display));
}

void InputSession::move_to(std::int32_t x, std::int32_t y)
{
    XTestFakeMotionEvent(m_display.get(), DefaultScreen(m_display.get()), x, y, CurrentTime);
    XFlush(m_display.get());
}

void InputSession::button(unsigned int number, bool down)
{
    XTestFakeButtonEvent(m_display.get(), number, down ? True : False, CurrentTime);
    XFlush(m_display.get());
}

void InputSession::key(unsigned int keycode, bool down)
{
    XTestFakeKeyEvent(m_display.get(), keycode, down ? True : False, CurrentTime);
    XFlush(m_display.get());
}

void InputSession::finish() { XSync(m_display.get(), False); }

void sleep_ms(std::uint64_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

PauseClock::PauseClock() : m_start(std::chrono::steady_clock::now()) {}

void PauseClock::wait_until(std::uint64_t milliseconds) const
{
    std::this_thread::sleep_until(m_start + std::chrono::milliseconds(milliseconds));
}

} // namespace cua_actions::x11
