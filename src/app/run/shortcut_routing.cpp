#include "app/run/shortcut_routing.h"

#include "logging/log_writer.h"
#include "logging/stderr_line.h"
#include "runtime/runtime.h"
#include "shell/app_builder.h"
#include "shell/app_handle.h"
#include "support/str_cat.h"

#include <thread>

namespace shortcut_routing {

using global_hotkeys::Modifier;

static constexpr std::string_view COMPONENT = "desktop-app";

ShortcutRoute route_of(global_hotkeys::HotkeyEvent const& event)
{
    if (event.state == global_hotkeys::KeyState::Released)
        return ShortcutRoute::Ignore;
    auto const& hotkey = event.hotkey;
    if (hotkey.key == "Escape" && hotkey.modifiers == 0)
        return ShortcutRoute::Escape;
    if (hotkey.key == "Digit2" && hotkey.modifiers == global_hotkeys::modifier_bits({Modifier::Control, Modifier::Shift}))
        return ShortcutRoute::AbortCua;
    return ShortcutRoute::RecordOnly;
}

global_hotkeys::Hotkey abort_hotkey()
{
    return {.modifiers = global_hotkeys::modifier_bits({Modifier::Control, Modifier::Shift}), .key = "Digit2"};
}

static void emit_to_all(shell::AppHandle& app, std::string_view event)
{
    try {
        app.emit_event(event, Json::object());
    } catch (...) {
        // A failed emit is dropped: the shortcut has no one else to tell.
    }
}

// The cancel runs after the handler has returned, so a capture's own events never interleave with it.
static void start_escape_cancel(shell::AppHandle& app, CaptureHooks const& capture)
{
    if (!capture.cancel_screenshot_capture_session)
        return;
    app.runtime().spawn([cancel = capture.cancel_screenshot_capture_session] {
        std::this_thread::yield();
        auto const cancelled = cancel();
        if (!cancelled)
            logging::log_with_level(logging::LogLevel::Warn, COMPONENT, "screenshot.escape_cancel_failed",
                                    str_cat("Escape screenshot cancel failed: ", cancelled.error()));
    });
}

static void route_escape(shell::AppHandle& app, CaptureHooks const& capture)
{
    if (!capture.has_screenshot_capture) {
        emit_to_all(app, CUA_TURN_ESCAPE_EVENT);
        return;
    }
    auto const active = capture.has_screenshot_capture();
    if (active && *active) {
        if (capture.close_screenshot_window_list && capture.close_screenshot_window_list())
            return;
        logging::log_with_level(logging::LogLevel::Info, COMPONENT, "screenshot.escape_pressed",
                                "Escape routed to active screenshot capture");
        start_escape_cancel(app, capture);
        return;
    }
    if (!active && capture.screenshot_trace_warn)
        capture.screenshot_trace_warn("capture.state_check_failed", active.error());
    emit_to_all(app, CUA_TURN_ESCAPE_EVENT);
}

void handle_global_shortcut(shell::AppHandle& app, global_hotkeys::HotkeyEvent const& event,
                            CaptureHooks const& capture)
{
    auto const route = route_of(event);
    switch (route) {
    case ShortcutRoute::Ignore:
        return;
    case ShortcutRoute::Escape:
        route_escape(app, capture);
        return;
    case ShortcutRoute::AbortCua:
    case ShortcutRoute::RecordOnly: {
        auto const text = str_cat("Global shortcut pressed: ", global_hotkeys::describe(event.hotkey));
        logging::write_stderr_line(text);
        logging::log_with_level(logging::LogLevel::Info, COMPONENT, "shortcut.pressed", text);
        if (route == ShortcutRoute::AbortCua)
            emit_to_all(app, ABORT_CUA_EVENT);
        return;
    }
    }
}

void handle_shell_shortcut(shell::AppHandle& app, shell::ShortcutEvent const& event, CaptureHooks const& capture)
{
    auto hotkey = global_hotkeys::parse_accelerator(event.accelerator);
    if (!hotkey)
        return;
    auto const id = global_hotkeys::hotkey_id(*hotkey);
    handle_global_shortcut(app,
                           global_hotkeys::HotkeyEvent{
                               .hotkey = std::move(*hotkey),
                               .id = id,
                               .state = event.state == shell::ShortcutState::Pressed ? global_hotkeys::KeyState::Pressed
                                                                                     : global_hotkeys::KeyState::Released,
                           },
                           capture);
}

void register_abort_shortcut(shell::AppHandle& app)
{
    auto const registered = app.register_global_shortcut(ABORT_ACCELERATOR);
    if (registered) {
        logging::log_with_level(logging::LogLevel::Info, COMPONENT, "shortcut.registered",
                                "Registered Cmd/Ctrl+Shift+2 abort shortcut");
        return;
    }
    logging::write_stderr_line(str_cat("Failed to register global shortcut Cmd+Shift+2: ", registered.error()));
    logging::log_with_level(logging::LogLevel::Warn, COMPONENT, "shortcut.register_failed",
                            str_cat("Failed to register Cmd/Ctrl+Shift+2: ", registered.error()));
}

} // namespace shortcut_routing
