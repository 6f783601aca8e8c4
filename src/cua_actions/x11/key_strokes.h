// Sends keysyms as key events: each keysym on the key that carries it, with Shift around it when it sits on the
// shifted level, and on a borrowed spare key when no key carries it. The borrowed keys are given back when the
// object goes. Blocking; the thread that owns the session.
#pragma once

#include "cua_actions/x11/input_session.h"
#include "cua_actions/x11/keyboard_map.h"

#include <map>
#include <span>

namespace cua_actions::x11 {

class KeyStrokes {
public:
    explicit KeyStrokes(InputSession& session);

    // How many of the keysyms no key carries.
    [[nodiscard]] std::size_t missing(std::span<unsigned long const> keysyms) const;
    [[nodiscard]] std::size_t spare_count() const { return m_map.spare_count(); }
    // Finds or borrows a key for every keysym; false, sending and changing nothing, when the spares run out.
    [[nodiscard]] bool prepare(std::span<unsigned long const> keysyms);
    // Only after `prepare` of the keysym.
    void send(unsigned long keysym, bool down);
    // Gives the borrowed keys back now.
    void restore() { m_map.restore(); }

private:
    InputSession& m_session;
    KeyboardMap m_map;
    std::map<unsigned long, KeyStroke> m_strokes = {};
    unsigned m_shift_keycode = 0;
};

} // namespace cua_actions::x11
