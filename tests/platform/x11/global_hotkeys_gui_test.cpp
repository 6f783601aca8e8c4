/*
 * Drives the hotkey service against a live X session. The fixture starts the service with a
 * callback that stores presses in a Presses object, xdotool sends the keys, and the test thread
 * waits for the expected number. Presses arrive on the service's own thread, so the lists are
 * shared under a mutex. The tests are skipped when there is no display or no xdotool.
 */
#include "platform/global_hotkeys.h"

#include <gtest/gtest.h>

#include "x11_session.h"

#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using global_hotkeys::Hotkey;
using global_hotkeys::HotkeyEvent;
using global_hotkeys::KeyState;
using global_hotkeys::Modifier;
using global_hotkeys::modifier_bits;

Hotkey const ABORT{modifier_bits({Modifier::Control, Modifier::Shift}), "Digit2"};
Hotkey const ESCAPE{0, "Escape"};

// The presses the service delivered, with the thread each came on.
class Presses {
public:
    void add(HotkeyEvent const& event)
    {
        // Releases are dropped, so one keystroke counts once.
        if (event.state != KeyState::Pressed)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_presses.push_back(event.hotkey);
            m_threads.push_back(std::this_thread::get_id());
        }
        // Notifying after the lock is released lets the woken waiter take the mutex at once.
        m_changed.notify_all();
    }

    // Waits until `count` presses have arrived; answers them all.
    std::vector<Hotkey> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before sleeping, so presses that came earlier are not missed.
        // After ten seconds the wait gives up and returns what has arrived, and the caller's
        // comparison then fails. The list is never cleared, so the count covers the whole test.
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_presses.size() >= count; });
        return m_presses;
    }

    std::vector<std::thread::id> threads()
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Hotkey> m_presses;
    // Filled in step with m_presses under the same lock: entry i is the thread that delivered
    // press i.
    std::vector<std::thread::id> m_threads;
};

class GlobalHotkeysOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!x11_session::has_display())
            GTEST_SKIP() << "no X display";
        if (!x11_session::has_program("xdotool"))
            GTEST_SKIP() << "xdotool is not installed";
        ASSERT_TRUE(m_held) << "cannot open the X display";
        auto started = global_hotkeys::GlobalHotkeys::start([this](HotkeyEvent const& event) { presses.add(event); });
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
    }

    // A failed ASSERT leaves only this helper; the calling test carries on with the failure
    // recorded.
    static void press(std::string const& keys) { ASSERT_TRUE(x11_session::run("xdotool key " + keys)); }

    x11_session::HeldDisplay m_held;
    Presses presses;
    // Declared after presses and so destroyed before it, which keeps the callback's target alive
    // for as long as the service object exists.
    std::unique_ptr<global_hotkeys::GlobalHotkeys> service;
};

TEST_F(GlobalHotkeysOnX, DeliversPressesOfRegisteredCombinationsOnItsOwnThread)
{
    ASSERT_TRUE(service->register_hotkey(ABORT));
    ASSERT_TRUE(service->register_hotkey(ESCAPE));
    ASSERT_TRUE(service->register_hotkey(ESCAPE)) << "registering twice changes nothing";
    EXPECT_TRUE(service->is_registered(ESCAPE));

    press("ctrl+shift+2");
    EXPECT_EQ(presses.wait_for(1), std::vector<Hotkey>{ABORT});
    press("Escape");
    EXPECT_EQ(presses.wait_for(2), (std::vector<Hotkey>{ABORT, ESCAPE}));
    for (auto const& thread : presses.threads())
        EXPECT_NE(thread, std::this_thread::get_id());

    // Unregistered keys and other modifiers are not ours: the next press that arrives is Ctrl+Shift+2.
    ASSERT_TRUE(service->unregister_hotkey(ESCAPE));
    EXPECT_FALSE(service->is_registered(ESCAPE));
    press("Escape");
    press("shift+2");
    press("ctrl+shift+2");
    EXPECT_EQ(presses.wait_for(3), (std::vector<Hotkey>{ABORT, ESCAPE, ABORT}));
    ASSERT_TRUE(service->unregister_hotkey(ESCAPE)) << "unregistering twice is allowed";
}

// X reports Caps Lock and Num Lock as modifier bits, and a key grab matches modifiers exactly, so
// a grab for plain Escape alone would miss these presses.
TEST_F(GlobalHotkeysOnX, LockKeysDoNotHideAPress)
{
    ASSERT_TRUE(service->register_hotkey(ESCAPE));
    press("Caps_Lock");
    press("Escape");
    // The second keystroke switches the lock off again, so Num Lock is tried by itself and the
    // session is left as it was.
    press("Caps_Lock");
    press("Num_Lock");
    press("Escape");
    press("Num_Lock");
    EXPECT_EQ(presses.wait_for(2), (std::vector<Hotkey>{ESCAPE, ESCAPE}));
}

TEST_F(GlobalHotkeysOnX, ACombinationAnotherProgramHoldsIsRefused)
{
    Display* other = m_held.get();
    KeyCode const escape = XKeysymToKeycode(other, XK_Escape);
    // The fixture's own display connection plays the other program. It grabs Escape without
    // modifiers, the same combination the service will ask for, and X refuses a second client's
    // grab of it.
    XGrabKey(other, escape, 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // Xlib buffers requests; the sync makes sure the server has handled the grab before the
    // service tries its own on another connection.
    XSync(other, False);

    auto const refused = service->register_hotkey(ESCAPE);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is already taken by another program"), std::string::npos) << refused.error();
    EXPECT_FALSE(service->is_registered(ESCAPE));

    XUngrabKey(other, escape, 0, DefaultRootWindow(other));
    XSync(other, False);
    // Success here shows that the refused attempt left nothing behind that would block a later
    // one.
    EXPECT_TRUE(service->register_hotkey(ESCAPE));
}

// A key name the service cannot map is refused with an error that quotes the name.
TEST_F(GlobalHotkeysOnX, RefusesKeysItDoesNotKnow)
{
    auto const refused = service->register_hotkey(Hotkey{0, "Hyper"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown key \"Hyper\"");
}

} // namespace
