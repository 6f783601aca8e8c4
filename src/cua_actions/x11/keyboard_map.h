// Which keycode sends a keysym on this server, and keycodes borrowed for keysyms that no key sends: a borrowed
// keycode is one without any keysym, given the keysym on every level until `restore`, which writes the
// borrowed rows back exactly as they were. Blocking; the thread that owns the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct _XDisplay;

namespace cua_actions::x11 {

struct KeyStroke {
    unsigned keycode = 0;
    bool shift = false; // the keysym is on the shifted level
};

class KeyboardMap {
public:
    [[nodiscard]] static KeyboardMap load(_XDisplay* display);
    KeyboardMap(KeyboardMap&&) = default;
    KeyboardMap& operator=(KeyboardMap&&) = delete;
    KeyboardMap(KeyboardMap const&) = delete;
    KeyboardMap& operator=(KeyboardMap const&) = delete;
    ~KeyboardMap();

    [[nodiscard]] std::optional<KeyStroke> find(unsigned long keysym) const;
    [[nodiscard]] std::size_t spare_count() const;
    // Gives each keysym a spare keycode; false, changing nothing, when there are too few.
    [[nodiscard]] bool borrow(std::span<unsigned long const> keysyms);
    // Puts the borrowed keycodes back as they were; nothing when none is borrowed.
    void restore();

private:
    KeyboardMap(_XDisplay* display, int min_keycode, int per_keycode, std::vector<unsigned long> keysyms)
        : m_display(display), m_min_keycode(min_keycode), m_per_keycode(per_keycode), m_keysyms(std::move(keysyms))
    {
    }

    _XDisplay* m_display;
    int m_min_keycode;
    int m_per_keycode;
    std::vector<unsigned long> m_keysyms; // m_per_keycode per keycode from m_min_keycode on
    std::vector<unsigned> m_borrowed = {};
};

} // namespace cua_actions::x11
