// The GTK shell's system-wide shortcuts: accelerator texts grabbed on the X display through the platform's
// hotkey service, which starts at the first registration. Every press and release of a registered
// combination reaches the application's shortcut handler on the main thread, under the text it was registered
// with. Private to the GTK shell; any thread may call.
#pragma once

#include "platform/global_hotkeys.h"
#include "shell/app_builder.h"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace shell_gtk {

class ShellShortcuts {
public:
    // Hands one shortcut event to the main thread, where the application's handler runs.
    using Deliver = std::function<void(shell::ShortcutEvent)>;

    explicit ShellShortcuts(Deliver deliver) : m_deliver(std::move(deliver)) {}
    ~ShellShortcuts();

    ShellShortcuts(ShellShortcuts const&) = delete;
    ShellShortcuts& operator=(ShellShortcuts const&) = delete;

    // Registering a registered combination again succeeds. Errors: the text does not parse, the display has
    // no hotkey service, or the grab is refused.
    [[nodiscard]] std::expected<void, std::string> register_shortcut(std::string_view accelerator);
    // A combination that is not registered is left alone.
    [[nodiscard]] std::expected<void, std::string> unregister_shortcut(std::string_view accelerator);
    // Errors: the text does not parse.
    [[nodiscard]] std::expected<bool, std::string> is_registered(std::string_view accelerator);

private:
    [[nodiscard]] std::expected<global_hotkeys::GlobalHotkeys*, std::string> service();
    void on_hotkey(global_hotkeys::HotkeyEvent const& event);

    Deliver m_deliver;
    // Two locks, so that an event delivered while a registration waits for the service never waits for it.
    std::mutex m_service_mutex;
    std::unique_ptr<global_hotkeys::GlobalHotkeys> m_hotkeys; // guarded by m_service_mutex
    std::mutex m_texts_mutex;
    std::map<std::uint32_t, std::string> m_texts; // hotkey id -> registered text; guarded by m_texts_mutex
};

} // namespace shell_gtk
