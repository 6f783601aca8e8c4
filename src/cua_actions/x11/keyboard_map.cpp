#include "cua_actions/x11/keyboard_map.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace cua_actions::x11 {

KeyboardMap KeyboardMap::load(_XDisplay* display)
{
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    int per_keycode = 0;
    int const count = max_keycode - min_keycode + 1;
    KeySym* keysyms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode), count, &per_keycode);
    std::vector<unsigned long> copy;
    if (keysyms) {
        copy.assign(keysyms, keysyms + static_cast<std::size_t>(count) * static_cast<std::size_t>(per_keycode));
        XFree(keysyms);
    } else {
        per_keycode = 0;
    }
    return KeyboardMap(display, min_keycode, per_keycode, std::move(copy));
}

KeyboardMap::~KeyboardMap() { restore(); }

std::optional<KeyStroke> KeyboardMap::find(unsigned long keysym) const
{
    if (m_per_keycode <= 0)
        return std::nullopt;
    std::size_t const per = static_cast<std::size_t>(m_per_keycode);
    // The plain level first on every key, then the shifted one, so "a" never comes with Shift.
    for (std::size_t level = 0; level < std::min<std::size_t>(per, 2); ++level) {
        for (std::size_t row = 0; row * per < m_keysyms.size(); ++row) {
            if (m_keysyms[row * per + level] == keysym)
                return KeyStroke{static_cast<unsigned>(m_min_keycode + static_cast<int>(row)), level == 1};
        }
    }
    return std::nullopt;
}

std::size_t KeyboardMap::spare_count() const
{
    if (m_per_keycode <= 0)
        return 0;
    std::size_t const per = static_cast<std::size_t>(m_per_keycode);
    std::size_t spare = 0;
    for (std::size_t row = 0; row * per < m_keysyms.size(); ++row) {
        auto const begin = m_keysyms.begin() + static_cast<std::ptrdiff_t>(row * per);
        if (std::all_of(begin, begin + static_cast<std::ptrdiff_t>(per), [](unsigned long k) { return k == NoSymbol; }))
            ++spare;
    }
    return spare;
}

bool KeyboardMap::borrow(std::span<unsigned long const> keysyms)
{
    if (keysyms.empty())
        return true;
    if (spare_count() < keysyms.size())
        return false;
    std::size_t const per = static_cast<std::size_t>(m_per_keycode);
    std::size_t next = 0;
    for (std::size_t row = 0; row * per < m_keysyms.size() && next < keysyms.size(); ++row) {
        auto const begin = m_keysyms.begin() + static_cast<std::ptrdiff_t>(row * per);
        auto const end = begin + static_cast<std::ptrdiff_t>(per);
        if (!std::all_of(begin, end, [](unsigned long k) { return k == NoSymbol; }))
            continue;
        std::vector<KeySym> levels(per, keysyms[next]);
        auto const keycode = m_min_keycode + static_cast<int>(row);
        XChangeKeyboardMapping(m_display, keycode, m_per_keycode, levels.data(), 1);
        std::fill(begin, end, keysyms[next]);
        m_borrowed.push_back(static_cast<unsigned>(keycode));
        ++next;
    }
    XSync(m_display, False);
    return true;
}

void KeyboardMap::restore()
{
    if (m_borrowed.empty())
        return;
    std::size_t const per = static_cast<std::size_t>(m_per_keycode);
    std::vector<KeySym> empty(per, NoSymbol);
    for (unsigned const keycode : m_borrowed) {
        XChangeKeyboardMapping(m_display, static_cast<int>(keycode), m_per_keycode, empty.data(), 1);
        auto const begin = m_keysyms.begin() + static_cast<std::ptrdiff_t>((keycode - static_cast<unsigned>(m_min_keycode)) * per);
        std::fill(begin, begin + static_cast<std::ptrdiff_t>(per), NoSymbol);
    }
    m_borrowed.clear();
    XSync(m_display, False);
}

} // namespace cua_actions::x11
