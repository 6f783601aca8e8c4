// System-wide keyboard shortcuts: key combinations that reach the application while another program has the
// focus. A GlobalHotkeys service keeps its own connection to the X display and its own thread, grabs each
// registered combination on the root window and reports every press and release of it through one callback.
// The callback runs on the service's thread, never on the caller's: whoever needs the event-loop thread hops
// there itself. register/unregister may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace global_hotkeys {

// The modifier keys of a combination, as bits of Hotkey::modifiers.
enum class Modifier : std::uint8_t {
    Shift = 1 << 0,
    Control = 1 << 1,
    Alt = 1 << 2,
    Super = 1 << 3,
};

[[nodiscard]] constexpr std::uint8_t modifier_bits(std::initializer_list<Modifier> modifiers)
{
    std::uint8_t bits = 0;
    for (auto modifier : modifiers)
        bits = static_cast<std::uint8_t>(bits | static_cast<std::uint8_t>(modifier));
    return bits;
}

// One key combination. `key` is the physical key's code name: "Digit0".."Digit9" (the main row),
// "KeyA".."KeyZ", "F1".."F24", "Numpad0".."Numpad9", "Escape", "Space", "Tab", "Enter", "Backspace",
// "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
// "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote", "Backquote", "Comma",
// "Period", "Slash".
struct Hotkey {
    std::uint8_t modifiers = 0;
    std::string key;

    bool operator==(Hotkey const&) const = default;
    [[nodiscard]] bool has(Modifier modifier) const { return (modifiers & static_cast<std::uint8_t>(modifier)) != 0; }
};

enum class KeyState { Pressed, Released };

struct HotkeyEvent {
    Hotkey hotkey;
    std::uint32_t id = 0; // hotkey_id(hotkey)
    KeyState state = KeyState::Pressed;
};

// Reads an accelerator text such as "CommandOrControl+Shift+2", "Ctrl+Alt+KeyK" or "Escape": modifiers
// (CommandOrControl, CmdOrCtrl, Control, Ctrl, Shift, Alt, Option, Super, Command, Cmd, Meta; any letter case)
// then one key, joined by "+". Errors name the accelerator and the part that is wrong.
[[nodiscard]] std::expected<Hotkey, std::string> parse_accelerator(std::string_view text);

// Whether the key code name is one this service can grab.
[[nodiscard]] bool is_known_key(std::string_view key);

// A stable identifier of the combination: the same modifiers and key always give the same number.
[[nodiscard]] std::uint32_t hotkey_id(Hotkey const& hotkey);

// The diagnostic form with modifiers, key and identifier, e.g. "Ctrl+Shift+Digit2 (id 0x02b1c7e5)".
[[nodiscard]] std::string describe(Hotkey const& hotkey);

class GlobalHotkeys {
public:
    using Callback = std::function<void(HotkeyEvent const&)>;

    // Connects to the display (empty: $DISPLAY) and starts the service's thread. Errors: the display cannot
    // be opened, or it has no usable keyboard.
    [[nodiscard]] static std::expected<std::unique_ptr<GlobalHotkeys>, std::string> start(Callback on_event,
                                                                                        std::string display = {});

    // Releases every grab, stops the thread (an event being delivered finishes first) and disconnects.
    virtual ~GlobalHotkeys() = default;

    // Grabs the combination, whatever the state of NumLock and CapsLock. Registering a registered combination
    // again succeeds and changes nothing. Errors: a key name outside the list above, a key this keyboard lacks,
    // or a combination another program holds already.
    [[nodiscard]] virtual std::expected<void, std::string> register_hotkey(Hotkey const& hotkey) = 0;
    // Releases the combination; one that is not registered is left alone.
    [[nodiscard]] virtual std::expected<void, std::string> unregister_hotkey(Hotkey const& hotkey) = 0;
    [[nodiscard]] virtual bool is_registered(Hotkey const& hotkey) const = 0;

protected:
    GlobalHotkeys() = default;
};

} // namespace global_hotkeys
