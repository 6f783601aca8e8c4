// Global hotkeys as passive key grabs on the root window, over a connection of our own.
// NB: The grabs go through XCB rather than Xlib. Xlib reports a refused grab (BadAccess, when another program
// holds the combination) to the one process-wide error handler, which the GTK shell owns and which ends the
// process on errors it does not expect; an XCB checked request hands the error back to the caller instead.
#include "platform/global_hotkeys.h"

#include "support/str_cat.h"
#include "support/system_error.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace global_hotkeys {

namespace {

// Ties a key's code name to the X symbol that is looked up in the keyboard mapping.
struct NamedKeysym {
    std::string_view code;
    xcb_keysym_t keysym;
};

// Must cover the same names as NAMED_KEYS: a name known there but absent here passes is_known_key,
// yet keysym_of finds nothing and registration reports an unknown key.
constexpr NamedKeysym NAMED_KEYSYMS[] = {
    {"Escape", XK_Escape},       {"Space", XK_space},           {"Tab", XK_Tab},
    {"Enter", XK_Return},        {"Backspace", XK_BackSpace},   {"Delete", XK_Delete},
    {"Insert", XK_Insert},       {"Home", XK_Home},             {"End", XK_End},
    {"PageUp", XK_Prior},        {"PageDown", XK_Next},         {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},      {"ArrowLeft", XK_Left},        {"ArrowRight", XK_Right},
    {"Minus", XK_minus},         {"Equal", XK_equal},           {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright}, {"Backslash", XK_backslash}, {"Semicolon", XK_semicolon},
    {"Quote", XK_apostrophe},    {"Backquote", XK_grave},       {"Comma", XK_comma},
    {"Period", XK_period},       {"Slash", XK_slash},
};

// Computes the symbol for patterned names and looks up the rest. The first check guarantees the
// lengths and characters that the indexing below relies on.
std::optional<xcb_keysym_t> keysym_of(std::string_view key)
{
    if (!is_known_key(key))
        return std::nullopt;
    // X numbers the symbols of each group consecutively, so an offset is enough: "Digit7" is XK_0
    // + 7, "Numpad7" is XK_KP_0 + 7 and "F12" is XK_F1 + 11.
    if (key.starts_with("Digit"))
        return static_cast<xcb_keysym_t>(XK_0 + (key[5] - '0'));
    // The lower-case symbol is used because that is what a letter key carries unshifted: "KeyC"
    // gives XK_a + 2, which is XK_c.
    if (key.starts_with("Key"))
        return static_cast<xcb_keysym_t>(XK_a + (key[3] - 'A'));
    if (key.starts_with("Numpad"))
        return static_cast<xcb_keysym_t>(XK_KP_0 + (key[6] - '0'));
    if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') {
        unsigned number = 0;
        std::from_chars(key.data() + 1, key.data() + key.size(), number); // is_known_key checked the digits
        return static_cast<xcb_keysym_t>(XK_F1 + number - 1);
    }
    for (auto const& named : NAMED_KEYSYMS) {
        if (named.code == key)
            return named.keysym;
    }
    return std::nullopt;
}

// Where the modifiers of a combination sit among the eight X modifier bits on this keyboard.
struct ModifierMasks {
    // These defaults stay in force for a modifier whose key or bit cannot be found on the
    // keyboard.
    std::uint16_t alt = XCB_MOD_MASK_1;
    std::uint16_t super = XCB_MOD_MASK_4;
    std::uint16_t num_lock = XCB_MOD_MASK_2;
};

// XCB allocates replies with malloc and leaves them to the caller, so they must go back through
// free, not delete.
template <class Reply>
struct FreeReply {
    void operator()(Reply* reply) const { std::free(reply); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply<Reply>>;

// A snapshot of the server's keycode-to-symbol table, stored as one row of m_per_keycode symbols
// for each keycode, starting at m_min. It does not follow later layout changes, which is why
// register_hotkey reads a fresh one.
class KeyboardMapping {
public:
    static std::optional<KeyboardMapping> read(xcb_connection_t* connection)
    {
        xcb_setup_t const* setup = xcb_get_setup(connection);
        KeyboardMapping mapping;
        mapping.m_min = setup->min_keycode;
        // The range includes both ends: keycodes 8 to 255 make 248 rows.
        auto const count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        ReplyPtr<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr));
        if (!reply)
            return std::nullopt;
        mapping.m_per_keycode = reply->keysyms_per_keycode;
        xcb_keysym_t const* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        // The symbols lie inside the reply's memory, so they are copied before the reply is freed.
        mapping.m_keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
        return mapping;
    }

    // The key that carries the symbol, preferring one where it is the unshifted symbol.
    std::optional<xcb_keycode_t> keycode_of(xcb_keysym_t keysym) const
    {
        if (m_per_keycode == 0)
            return std::nullopt;
        // Columns form the outer loop so that each key's unshifted symbol is tried before any
        // shifted one. With m_min 8 and 4 symbols per key, a match at index 9 is row 2, column 1,
        // hence keycode 10. Later columns matter too, since keypad digits often sit behind a
        // navigation symbol.
        for (std::size_t column = 0; column < m_per_keycode; ++column) {
            for (std::size_t row = 0; row * m_per_keycode + column < m_keysyms.size(); ++row) {
                if (m_keysyms[row * m_per_keycode + column] == keysym)
                    return static_cast<xcb_keycode_t>(m_min + row);
            }
        }
        return std::nullopt;
    }

private:
    xcb_keycode_t m_min = 0;
    std::size_t m_per_keycode = 0;
    std::vector<xcb_keysym_t> m_keysyms;
};

// Finds which X modifier bit the left Alt, left Super and NumLock keys drive, as Mod1 to Mod5 have
// no fixed meaning in X. Anything that cannot be read or found keeps its default.
ModifierMasks read_modifier_masks(xcb_connection_t* connection, KeyboardMapping const& mapping)
{
    ModifierMasks masks;
    ReplyPtr<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
    if (!reply)
        return masks;
    xcb_keycode_t const* keycodes = xcb_get_modifier_mapping_keycodes(reply.get());
    std::size_t const per_modifier = reply->keycodes_per_modifier;
    auto mask_of = [&](xcb_keysym_t keysym) -> std::optional<std::uint16_t> {
        auto const keycode = mapping.keycode_of(keysym);
        if (!keycode)
            return std::nullopt;
        // The reply holds eight rows, one for each modifier bit, of per_modifier keycodes. With
        // two per row, a match at index 12 is row 6, giving 1 << 6 = 64, which is Mod4.
        for (std::size_t modifier = 0; modifier < 8; ++modifier) {
            for (std::size_t i = 0; i < per_modifier; ++i) {
                if (keycodes[modifier * per_modifier + i] == *keycode)
                    return static_cast<std::uint16_t>(1u << modifier);
            }
        }
        return std::nullopt;
    };
    masks.alt = mask_of(XK_Alt_L).value_or(masks.alt);
    masks.super = mask_of(XK_Super_L).value_or(masks.super);
    masks.num_lock = mask_of(XK_Num_Lock).value_or(masks.num_lock);
    return masks;
}

// Keeps the keycode and X mask the grab was made with, so that ungrab names the same combination
// and match compares the same values even if the layout has changed since.
struct Registration {
    Hotkey hotkey;
    xcb_keycode_t keycode = 0;
    std::uint16_t x_modifiers = 0;
};

// Callers' threads register and unregister while the service's own thread receives events; both
// use the one connection. m_mutex guards the list of registrations, and the eventfd rouses the
// service thread from its wait.
class XcbGlobalHotkeys final : public GlobalHotkeys {
public:
    // Takes over the connection and the descriptor; the destructor closes both.
    XcbGlobalHotkeys(xcb_connection_t* connection, xcb_window_t root, int wake_fd, Callback on_event)
        : m_connection(connection), m_root(root), m_wake_fd(wake_fd), m_on_event(std::move(on_event))
    {
        // The masks are settled before the thread starts and are not written again, so both
        // threads read them without the mutex.
        if (auto mapping = KeyboardMapping::read(connection))
            m_masks = read_modifier_masks(connection, *mapping);
        // Safe: the destructor joins this thread before any member goes away.
        m_thread = std::thread([this] { run(); });
    }

    // The flag is set before the wake-up so that the roused loop sees it, and the join precedes
    // disconnecting because the loop uses the connection. It must not run inside the callback: a
    // thread cannot join itself.
    ~XcbGlobalHotkeys() override
    {
        m_stopping.store(true);
        wake();
        m_thread.join();
        // Disconnecting releases every grab of this connection.
        xcb_disconnect(m_connection);
        ::close(m_wake_fd);
    }

    std::expected<void, std::string> register_hotkey(Hotkey const& hotkey) override
    {
        // Held through the whole exchange with the server, so two callers cannot both find the
        // combination absent. A press arriving right after the grab waits in match until the
        // registration is listed.
        std::lock_guard lock(m_mutex);
        if (find(hotkey))
            return {};
        auto const keysym = keysym_of(hotkey.key);
        if (!keysym)
            return std::unexpected(str_cat("unknown key \"", hotkey.key, "\""));
        auto const mapping = KeyboardMapping::read(m_connection);
        if (!mapping)
            return std::unexpected(std::string("cannot read the keyboard mapping of the display"));
        auto const keycode = mapping->keycode_of(*keysym);
        if (!keycode)
            return std::unexpected(str_cat("the keyboard has no key \"", hotkey.key, "\""));
        Registration registration{.hotkey = hotkey, .keycode = *keycode, .x_modifiers = x_modifiers(hotkey)};
        auto result = grab(registration);
        // Comes before the result is examined, because a refused grab has read from the connection
        // too and may have queued events.
        wake();
        if (!result)
            return result;
        m_registrations.push_back(std::move(registration));
        return {};
    }

    // A press still queued when the entry goes is dropped, as match no longer finds it. One
    // already matched may reach the callback after this returns, since the callback runs without
    // the mutex.
    std::expected<void, std::string> unregister_hotkey(Hotkey const& hotkey) override
    {
        std::lock_guard lock(m_mutex);
        auto const found = std::ranges::find(m_registrations, hotkey, &Registration::hotkey);
        if (found == m_registrations.end())
            return {};
        ungrab(*found);
        m_registrations.erase(found);
        wake();
        return {};
    }

    bool is_registered(Hotkey const& hotkey) const override
    {
        std::lock_guard lock(m_mutex);
        return std::ranges::find(m_registrations, hotkey, &Registration::hotkey) != m_registrations.end();
    }

private:
    // The combination with every state of the lock keys, so CapsLock or NumLock never hides a press.
    std::array<std::uint16_t, 4> lock_variants(std::uint16_t modifiers) const
    {
        // A grab fires only on an exact modifier state, so each lock state needs its own.
        // Ctrl+Shift is 5 in X; with CapsLock as 2 and NumLock as 16, the four masks are 5, 7, 21
        // and 23.
        return {modifiers, static_cast<std::uint16_t>(modifiers | XCB_MOD_MASK_LOCK),
                static_cast<std::uint16_t>(modifiers | m_masks.num_lock),
                static_cast<std::uint16_t>(modifiers | XCB_MOD_MASK_LOCK | m_masks.num_lock)};
    }

    // Translates bit by bit because the two layouts differ: Control is 2 in Modifier but 4 in X.
    // With Alt on Mod1 (8), Ctrl+Alt becomes 12.
    std::uint16_t x_modifiers(Hotkey const& hotkey) const
    {
        std::uint16_t mask = 0;
        if (hotkey.has(Modifier::Shift))
            mask |= XCB_MOD_MASK_SHIFT;
        if (hotkey.has(Modifier::Control))
            mask |= XCB_MOD_MASK_CONTROL;
        if (hotkey.has(Modifier::Alt))
            mask |= m_masks.alt;
        if (hotkey.has(Modifier::Super))
            mask |= m_masks.super;
        return mask;
    }

    // The bits that count when an event is compared with a registration. An event's state also
    // carries lock keys and mouse buttons: Ctrl+Shift with NumLock arrives as 21 and is reduced to
    // 5.
    std::uint16_t relevant_modifiers() const
    {
        return static_cast<std::uint16_t>(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | m_masks.alt | m_masks.super);
    }

    // Sends all four requests before waiting for any answer, which spares a round trip for each.
    // The asynchronous modes keep keyboard and pointer events flowing during a grab, so nothing
    // has to be released with an allow-events request. The caller holds m_mutex.
    std::expected<void, std::string> grab(Registration const& registration)
    {
        std::vector<xcb_void_cookie_t> cookies;
        for (auto const modifiers : lock_variants(registration.x_modifiers)) {
            cookies.push_back(xcb_grab_key_checked(m_connection, 0, m_root, modifiers, registration.keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        std::optional<std::uint8_t> failure;
        // Every cookie is checked even after a refusal, since each error has to be collected and
        // freed; the first error code is the one reported.
        for (auto const cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
                failure = failure.value_or(error->error_code);
                std::free(error);
            }
        }
        if (!failure)
            return {};
        // Some variants may have been granted before another was refused. Giving them back makes
        // registration all or nothing; ungrabbing affects only this connection's grabs, not the
        // other program's.
        ungrab(registration);
        if (*failure == XCB_ACCESS)
            return std::unexpected(
                str_cat(describe(registration.hotkey), " is already taken by another program"));
        return std::unexpected(str_cat("cannot grab ", describe(registration.hotkey), ": X error ", *failure));
    }

    void ungrab(Registration const& registration)
    {
        for (auto const modifiers : lock_variants(registration.x_modifiers))
            xcb_ungrab_key(m_connection, registration.keycode, m_root, modifiers);
        // No reply is awaited here, so without the flush the requests could sit in XCB's output
        // buffer and the keys stay grabbed.
        xcb_flush(m_connection);
    }

    // The caller must hold m_mutex, and the pointer is good only until m_registrations changes.
    Registration const* find(Hotkey const& hotkey) const
    {
        auto const found = std::ranges::find(m_registrations, hotkey, &Registration::hotkey);
        return found == m_registrations.end() ? nullptr : &*found;
    }

    // Returns a copy, so the mutex is free again before the callback runs; the callback may
    // therefore register or unregister hotkeys itself.
    std::optional<Hotkey> match(xcb_keycode_t keycode, std::uint16_t state) const
    {
        std::uint16_t const modifiers = state & relevant_modifiers();
        std::lock_guard lock(m_mutex);
        for (auto const& registration : m_registrations) {
            if (registration.keycode == keycode && registration.x_modifiers == modifiers)
                return registration.hotkey;
        }
        return std::nullopt;
    }

    void wake()
    {
        // An eventfd takes eight-byte integers and adds them up, so several wake-ups before a read
        // merge into one.
        std::uint64_t const one = 1;
        (void)!::write(m_wake_fd, &one, sizeof one); // the counter only has to become non-zero
    }

    // Reading resets the counter to zero. Left non-zero, it would make every later poll return at
    // once and the loop spin.
    void drain_wake()
    {
        std::uint64_t count = 0;
        (void)!::read(m_wake_fd, &count, sizeof count); // non-blocking; nothing to read is fine
    }

    void handle(xcb_generic_event_t const* event)
    {
        // The top bit only marks events sent by another client, so it is masked off before
        // comparing. Errors from unchecked requests arrive as type 0 and are dropped below.
        auto const type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            return;
        // Press and release events share one layout in XCB, so this cast serves both.
        auto const* key = reinterpret_cast<xcb_key_press_event_t const*>(event);
        auto hotkey = match(key->detail, key->state);
        if (!hotkey)
            return;
        // Computed first because the next statement moves the key name out of `hotkey`.
        auto const id = hotkey_id(*hotkey);
        HotkeyEvent const delivered{.hotkey = std::move(*hotkey),
                                    .id = id,
                                    .state = type == XCB_KEY_PRESS ? KeyState::Pressed : KeyState::Released};
        m_on_event(delivered);
    }

    // Thread entry: waits for the display or a wake-up, then hands every queued event on.
    // NB: register and unregister read replies on their own thread, which may queue events without the socket
    // becoming readable again; they wake this loop so it drains the queue.
    void run()
    {
        pollfd fds[2] = {{.fd = xcb_get_file_descriptor(m_connection), .events = POLLIN, .revents = 0},
                         {.fd = m_wake_fd, .events = POLLIN, .revents = 0}};
        // The queue is emptied before each wait, because events XCB has already read no longer
        // make the socket readable. A wake-up that lands between the two steps is not lost: the
        // descriptor stays readable and poll returns immediately.
        while (!m_stopping.load()) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                try {
                    handle(event);
                } catch (...) {
                    // A throwing callback must not end the thread; the next press is delivered as usual.
                }
                std::free(event);
            }
            // A null event means either an empty queue or a broken connection; this tells them
            // apart. On a broken one the thread ends, and the destructor can still join it.
            if (xcb_connection_has_error(m_connection))
                return;
            // The wait has no timeout, so stopping depends on wake(). An interrupting signal just
            // starts another round.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents & POLLIN)
                drain_wake();
        }
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    int m_wake_fd;
    Callback m_on_event;
    ModifierMasks m_masks;
    // Mutable so that the const lookups can lock it.
    mutable std::mutex m_mutex;
    std::vector<Registration> m_registrations;
    std::atomic<bool> m_stopping{false};
    // Started last, in the constructor's body, when every other member is ready for run().
    std::thread m_thread;
};

} // namespace

// Until the object at the end takes over the connection, each early return has to disconnect it by
// hand.
std::expected<std::unique_ptr<GlobalHotkeys>, std::string> GlobalHotkeys::start(Callback on_event, std::string display)
{
    int screen_number = 0;
    // A null name makes XCB use $DISPLAY. The call also stores the screen number from the name: 1
    // for ":0.1".
    xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (xcb_connection_has_error(connection)) {
        // xcb_connect returns an object even on failure, and that object must be released as well.
        xcb_disconnect(connection);
        char const* shown = display.empty() ? std::getenv("DISPLAY") : display.c_str();
        return std::unexpected(str_cat("cannot open display \"", shown ? shown : "", "\""));
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps to the chosen screen; if the display has fewer screens, rem reaches 0 and the check
    // below reports it.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return std::unexpected(std::string("the display has no screen"));
    }
    xcb_window_t const root = screens.data->root;
    // Non-blocking so that drain_wake cannot stall the service thread, and close-on-exec so that
    // programs started by the application do not inherit it.
    int const wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        // Saved first, as disconnecting may overwrite errno.
        int const error = errno;
        xcb_disconnect(connection);
        return std::unexpected(str_cat("cannot create the wake-up descriptor: ", system_error_text(error)));
    }
    return std::make_unique<XcbGlobalHotkeys>(connection, root, wake_fd, std::move(on_event));
}

} // namespace global_hotkeys
