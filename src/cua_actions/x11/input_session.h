// One X connection for synthesising input with XTest: pointer motion, buttons and keys at root coordinates.
// Every event is flushed at once so the pauses between events are seen by the clients; `finish` waits until the
// server has handled them all. Blocking; the thread that opened it.
#pragma once

#include "platform/x11/display_connection.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace cua_actions::x11 {

class InputSession {
public:
    // "Cannot open X display" or "XTest extension is not available".
    [[nodiscard]] static std::expected<InputSession, std::string> open();

    void move_to(std::int32_t x, std::int32_t y);
    // X button numbers: 1 left, 3 right, 4 wheel away from the user, 5 towards.
    void button(unsigned int number, bool down);
    void key(unsigned int keycode, bool down);
    void finish();

    [[nodiscard]] _XDisplay* display() const { return m_display.get(); }

private:
    explicit InputSession(platform_x11::DisplayConnection display) : m_display(std::move(display)) {}

    platform_x11::DisplayConnection m_display;
};

// Pauses the calling thread.
void sleep_ms(std::uint64_t milliseconds);

// Pauses measured from one start: each wait ends `milliseconds` after the start, so the work done between waits
// (a drawing, a round trip) is inside a pause instead of added to it, and oversleeping does not add up.
class PauseClock {
public:
    PauseClock();
    void wait_until(std::uint64_t milliseconds) const;

private:
    std::chrono::steady_clock::time_point m_start;
};

} // namespace cua_actions::x11
