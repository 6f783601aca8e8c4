// Test helpers for the GUI tests on the virtual X server: a connection held for the whole test (the server
// resets its keymap whenever its last client leaves), and running the X command-line tools.
#pragma once

// NB: gtest before Xlib, whose macros (None, Bool, Status) break gtest's own headers.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

namespace x11_session {

inline bool has_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

inline bool has_program(std::string const& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the command line and answers whether it exited with status 0.
inline bool run(std::string const& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class HeldDisplay {
public:
    HeldDisplay() : m_display(XOpenDisplay(nullptr)) {}
    ~HeldDisplay()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    HeldDisplay(HeldDisplay const&) = delete;
    HeldDisplay& operator=(HeldDisplay const&) = delete;

    Display* get() const { return m_display; }
    explicit operator bool() const { return m_display != nullptr; }

private:
    Display* m_display;
};

} // namespace x11_session
