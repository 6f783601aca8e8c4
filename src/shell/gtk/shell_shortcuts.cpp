/*
 * Turns accelerator texts into system-wide hotkeys and hotkey events back into the texts they were
 * registered with. Registration parses the text, starts the service if needed, grabs the
 * combination and then records its text under the hotkey's id. An event looks that id up and
 * passes the text on through m_deliver. Where both locks are held, the service lock is taken
 * before the texts lock; on_hotkey takes only the latter.
 */
#include "shell/gtk/shell_shortcuts.h"

namespace shell_gtk {

ShellShortcuts::~ShellShortcuts()
{
    // The service's thread may be delivering; it finishes before the service is gone, and the map with it.
    std::lock_guard lock(m_service_mutex);
    // Members are destroyed in reverse order, so without this reset the texts and their mutex
    // would go before the service that calls on_hotkey.
    m_hotkeys.reset();
}

// The caller must hold m_service_mutex. A failed start leaves m_hotkeys empty, so the next
// registration tries again.
std::expected<global_hotkeys::GlobalHotkeys*, std::string> ShellShortcuts::service()
{
    if (!m_hotkeys) {
        auto started = global_hotkeys::GlobalHotkeys::start(
            [this](global_hotkeys::HotkeyEvent const& event) { on_hotkey(event); });
        if (!started)
            return std::unexpected(std::move(started.error()));
        m_hotkeys = std::move(*started);
    }
    return m_hotkeys.get();
}

std::expected<void, std::string> ShellShortcuts::register_shortcut(std::string_view accelerator)
{
    auto hotkey = global_hotkeys::parse_accelerator(accelerator);
    if (!hotkey)
        return std::unexpected(std::move(hotkey.error()));
    std::lock_guard lock(m_service_mutex);
    auto hotkeys = service();
    if (!hotkeys)
        return std::unexpected(std::move(hotkeys.error()));
    if (auto grabbed = (*hotkeys)->register_hotkey(*hotkey); !grabbed)
        return grabbed;
    std::lock_guard texts(m_texts_mutex);
    // try_emplace keeps the first text when a second spelling parses to the same id.
    m_texts.try_emplace(global_hotkeys::hotkey_id(*hotkey), accelerator);
    return {};
}

std::expected<void, std::string> ShellShortcuts::unregister_shortcut(std::string_view accelerator)
{
    auto hotkey = global_hotkeys::parse_accelerator(accelerator);
    if (!hotkey)
        return std::unexpected(std::move(hotkey.error()));
    std::lock_guard lock(m_service_mutex);
    if (!m_hotkeys)
        return {};
    // If the release fails, the text stays, so the combination's events still find it.
    if (auto released = m_hotkeys->unregister_hotkey(*hotkey); !released)
        return released;
    std::lock_guard texts(m_texts_mutex);
    m_texts.erase(global_hotkeys::hotkey_id(*hotkey));
    return {};
}

std::expected<bool, std::string> ShellShortcuts::is_registered(std::string_view accelerator)
{
    auto hotkey = global_hotkeys::parse_accelerator(accelerator);
    if (!hotkey)
        return std::unexpected(std::move(hotkey.error()));
    std::lock_guard lock(m_service_mutex);
    return m_hotkeys && m_hotkeys->is_registered(*hotkey);
}

// On the service's thread. A combination released meanwhile has no text any more and is dropped.
void ShellShortcuts::on_hotkey(global_hotkeys::HotkeyEvent const& event)
{
    std::string text;
    {
        // The text is copied out so that the lock is free again before m_deliver runs.
        std::lock_guard texts(m_texts_mutex);
        auto found = m_texts.find(event.id);
        if (found == m_texts.end())
            return;
        text = found->second;
    }
    m_deliver(shell::ShortcutEvent{
        .accelerator = std::move(text),
        .state = event.state == global_hotkeys::KeyState::Pressed ? shell::ShortcutState::Pressed
                                                                  : shell::ShortcutState::Released,
    });
}

} // namespace shell_gtk
