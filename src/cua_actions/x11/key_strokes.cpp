#include "cua_actions/x11/key_strokes.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <set>
#include <vector>

namespace cua_actions::x11 {

KeyStrokes::KeyStrokes(InputSession& session) : m_session(session), m_map(KeyboardMap::load(session.display()))
{
    if (auto const shift = m_map.find(XK_Shift_L))
        m_shift_keycode = shift->keycode;
}

std::size_t KeyStrokes::missing(std::span<unsigned long const> keysyms) const
{
    std::set<unsigned long> absent;
    for (unsigned long const keysym : keysyms) {
        auto const stroke = m_map.find(keysym);
        if (!stroke || (stroke->shift && !m_shift_keycode))
            absent.insert(keysym);
    }
    return absent.size();
}

bool KeyStrokes::prepare(std::span<unsigned long const> keysyms)
{
    std::vector<unsigned long> absent;
    for (unsigned long const keysym : keysyms) {
        if (m_strokes.contains(keysym))
            continue;
        auto const stroke = m_map.find(keysym);
        if (stroke && (!stroke->shift || m_shift_keycode))
            m_strokes.emplace(keysym, *stroke);
        else if (std::find(absent.begin(), absent.end(), keysym) == absent.end())
            absent.push_back(keysym);
    }
    if (!m_map.borrow(absent))
        return false;
    for (unsigned long const keysym : absent) {
        if (auto const stroke = m_map.find(keysym))
            m_strokes[keysym] = KeyStroke{stroke->keycode, false};
    }
    return true;
}

void KeyStrokes::send(unsigned long keysym, bool down)
{
    auto const found = m_strokes.find(keysym);
    if (found == m_strokes.end())
        return;
    KeyStroke const& stroke = found->second;
    if (down && stroke.shift)
        m_session.key(m_shift_keycode, true);
    m_session.key(stroke.keycode, down);
    if (!down && stroke.shift)
        m_session.key(m_shift_keycode, false);
}

} // namespace cua_actions::x11
