#include "shell/tray/tray_state.h"

namespace windows_tray {

std::expected<void, std::string> TrayToggleItem::set_text(std::string_view text)
{
    return m_icon.set_entry_label(TOGGLE_VISIBILITY_ID, std::string(text));
}

void show_main_window(MainWindowControl& window, TrayState* tray)
{
    window.show_and_focus();
    if (tray)
        (void)tray->toggle_item().set_text(HIDE_TEXT); // the text is cosmetic; a failure changes nothing else
}

void hide_main_window(MainWindowControl& window, TrayState* tray)
{
    window.hide();
    if (tray)
        (void)tray->toggle_item().set_text(SHOW_TEXT); // as above
}

// The toggle asks for the real visibility first, so a window shown or hidden behind the tray's back (screen
// capture does that) still gets the opposite of what it is now.
static void on_menu_entry(MainWindowControl& window, TrayState& tray, std::function<void()> const& quit,
                          std::string_view id)
{
    if (id == TOGGLE_VISIBILITY_ID) {
        if (window.is_visible())
            hide_main_window(window, &tray);
        else
            show_main_window(window, &tray);
        return;
    }
    if (id == QUIT_ID && quit)
        quit();
}

std::expected<std::unique_ptr<TrayState>, std::string> setup_windows_tray(MainWindowControl& window,
                                                                         std::optional<TrayImage> image,
                                                                         std::function<void()> quit,
                                                                         StatusNotifierOptions const& options)
{
    std::unique_ptr<TrayState> tray(new TrayState());
    std::vector<TrayMenuEntry> menu{
        {.id = std::string(TOGGLE_VISIBILITY_ID), .label = std::string(window.is_visible() ? HIDE_TEXT : SHOW_TEXT)},
        {.id = std::string(QUIT_ID), .label = std::string(QUIT_TEXT)},
    };
    // Safe: the handlers live in the icon, which the state owns; the window outlives the state by contract.
    TrayState* state = tray.get();
    StatusNotifierHandlers handlers{
        .on_activate = [&window, state] { show_main_window(window, state); },
        .on_menu_entry = [&window, state, quit = std::move(quit)](std::string_view id) {
            on_menu_entry(window, *state, quit, id);
        },
    };
    auto icon = StatusNotifierItem::create(std::move(menu), std::move(image), std::move(handlers), options);
    if (!icon)
        return std::unexpected(icon.error());
    tray->m_icon = std::move(*icon);
    tray->m_toggle.emplace(*tray->m_icon);
    return tray;
}

} // namespace windows_tray
