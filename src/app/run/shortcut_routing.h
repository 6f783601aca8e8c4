// What the system-wide shortcuts do. Ctrl+Shift+2 asks the interface to abort the running computer-use turn;
// Escape, while it is registered, closes an active screen capture's window list, else cancels the capture, or
// else tells the interface that the user wants out of the current computer-use turn. Both events go to every
// window with the empty object.
// handle_global_shortcut runs on the event-loop thread and returns at once; a capture cancel runs as a task on
// the asynchronous runtime.
#pragma once

#include "platform/global_hotkeys.h"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
struct ShortcutEvent;
}

namespace shortcut_routing {

inline constexpr std::string_view ABORT_CUA_EVENT = "global:abort-cua";
inline constexpr std::string_view CUA_TURN_ESCAPE_EVENT = "global:cua-turn-escape";
inline constexpr std::string_view ABORT_ACCELERATOR = "CommandOrControl+Shift+2";

// What Escape needs of screen capture. An empty function stands for a capture subsystem that is not there:
// no capture is ever active, and nothing is cancelled or traced.
struct CaptureHooks {
    // Whether a capture is active, or the error text when its state cannot be read.
    std::function<std::expected<bool, std::string>()> has_screenshot_capture;
    // Cancels the active capture, or answers the error text. Runs on the asynchronous runtime.
    std::function<std::expected<void, std::string>()> cancel_screenshot_capture_session;
    // Closes the window list of an active capture's overlay; true when one was open, and the press ends there.
    std::function<bool()> close_screenshot_window_list;
    // Writes a capture trace warning under the trace event, with the message.
    std::function<void(std::string_view trace_event, std::string_view message)> screenshot_trace_warn;
};

// What a press leads to; a release never leads anywhere.
enum class ShortcutRoute {
    Ignore,     // a release
    Escape,     // Escape without any modifier: the capture or the interface
    AbortCua,   // Ctrl+Shift+2 exactly: recorded, then global:abort-cua
    RecordOnly, // any other registered combination: recorded only
};

[[nodiscard]] ShortcutRoute route_of(global_hotkeys::HotkeyEvent const& event);

// The shell's one handler for every registered shortcut.
void handle_global_shortcut(shell::AppHandle& app, global_hotkeys::HotkeyEvent const& event,
                            CaptureHooks const& capture);

// The same for an event of the shell's shortcut facility, which names the combination by the accelerator text
// it was registered with. A text that does not parse is ignored.
void handle_shell_shortcut(shell::AppHandle& app, shell::ShortcutEvent const& event, CaptureHooks const& capture);

// The combination registered at start-up: Ctrl+Shift+2.
[[nodiscard]] global_hotkeys::Hotkey abort_hotkey();

// Registers Ctrl+Shift+2 through the shell's shortcut facility for the setup hook and reports the outcome: an
// info record on success; on failure a standard-error line and a warn record, and start-up goes on without
// the shortcut.
void register_abort_shortcut(shell::AppHandle& app);

} // namespace shortcut_routing
