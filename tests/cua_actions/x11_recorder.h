// A test X client that covers the screen with one focused window and records what reaches it: key presses and
// releases by keysym, button presses with their root position, and the text they compose. Ctrl+V pastes the
// CLIPBOARD into that text, as an editor would. Its own connection and thread; the accessors take a lock.
#pragma once

#include "platform/x11/x11_session.h"

#include "platform/x11/display_connection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace x11_recorder {

struct RecordedButton {
    unsigned button = 0;
    int x = 0;
    int y = 0;
};

// Polls the condition until it holds or the deadline passes.
inline bool wait_for(std::function<bool()> const& condition,
                     std::chrono::milliseconds deadline = std::chrono::milliseconds(5000))
{
    auto const end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A connection held for the whole test, like x11_session::HeldDisplay, but one that waits out a server reset:
// between two test programs the virtual server may have had no client and be resetting, and refuse for a moment.
// It is opened as the actions open theirs, so an X error (a window that closed between listing and reading it)
// is recorded instead of ending the test program.
class ServerConnection {
public:
    ServerConnection()
    {
        wait_for([this] { return (m_display = platform_x11::open_display()) != nullptr; },
                 std::chrono::milliseconds(3000));
    }

    Display* get() const { return m_display.get(); }
    explicit operator bool() const { return m_display != nullptr; }

private:
    platform_x11::DisplayConnection m_display;
};

// The character a keysym types, as UTF-8; Xlib's own lookup gives Latin-1 and nothing for Unicode keysyms.
inline std::string utf8_of(KeySym keysym)
{
    std::uint32_t point = 0;
    if (keysym == XK_Return)
        point = '\n';
    else if (keysym == XK_Tab)
        point = '\t';
    else if ((keysym >= 0x20 && keysym < 0x7F) || (keysym >= 0xA0 && keysym <= 0xFF))
        point = static_cast<std::uint32_t>(keysym);
    else if ((keysym & 0xff000000UL) == 0x01000000UL)
        point = static_cast<std::uint32_t>(keysym & 0x00ffffffUL);
    else
        return {};
    std::string out;
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
    return out;
}

class Recorder {
public:
    Recorder() : m_display(XOpenDisplay(nullptr))
    {
        if (!m_display)
            return;
        int const screen = DefaultScreen(m_display);
        XSetWindowAttributes attributes{};
        attributes.background_pixel = WhitePixel(m_display, screen);
        attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask;
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0,
                                 static_cast<unsigned>(DisplayWidth(m_display, screen)),
                                 static_cast<unsigned>(DisplayHeight(m_display, screen)), 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        XMapRaised(m_display, m_window);
        XEvent event;
        do {
            XNextEvent(m_display, &event);
        } while (event.type != Expose);
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
        m_thread = std::thread([this] { loop(); });
    }
    ~Recorder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_display)
            XCloseDisplay(m_display);
    }
    Recorder(Recorder const&) = delete;
    Recorder& operator=(Recorder const&) = delete;

    explicit operator bool() const { return m_display != nullptr; }

    // "down Control_L", "up c", ...
    std::vector<std::string> keys() const
    {
        std::lock_guard lock(m_mutex);
        return m_keys;
    }
    std::vector<RecordedButton> buttons() const
    {
        std::lock_guard lock(m_mutex);
        return m_buttons;
    }
    std::string text() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_keys.clear();
        m_buttons.clear();
        m_text.clear();
    }

private:

    void loop()
    {
        Atom const clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        Atom const utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        Atom const property = XInternAtom(m_display, "RECORDER_PASTE", False);
        while (!m_stop) {
            if (XPending(m_display) == 0) {
                pollfd descriptor{ConnectionNumber(m_display), POLLIN, 0};
                ::poll(&descriptor, 1, 20);
                continue;
            }
            XEvent event;
            XNextEvent(m_display, &event);
            std::lock_guard lock(m_mutex);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
            } else if (event.type == KeyPress || event.type == KeyRelease) {
                char buffer[32] = {};
                KeySym keysym = NoSymbol;
                XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
                char const* name = XKeysymToString(keysym);
                m_keys.push_back(std::string(event.type == KeyPress ? "down " : "up ") + (name ? name : "?"));
                bool const control = event.xkey.state & ControlMask;
                if (event.type == KeyPress && control && keysym == XK_v)
                    XConvertSelection(m_display, clipboard, utf8, property, m_window, event.xkey.time);
                else if (event.type == KeyPress && !control)
                    m_text += utf8_of(keysym);
            } else if (event.type == ButtonPress) {
                m_buttons.push_back({event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root});
            } else if (event.type == SelectionNotify && event.xselection.property != None) {
                Atom type = None;
                int format = 0;
                unsigned long items = 0;
                unsigned long after = 0;
                unsigned char* data = nullptr;
                XGetWindowProperty(m_display, m_window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                   &items, &after, &data);
                if (data) {
                    m_text.append(reinterpret_cast<char const*>(data), items);
                    XFree(data);
                }
            }
        }
    }

    Display* m_display;
    Window m_window = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_keys;
    std::vector<RecordedButton> m_buttons;
    std::string m_text;
    std::thread m_thread;
};

} // namespace x11_recorder
