#include "app/run/main_window_control.h"

namespace app_run {

// Each step on its own: a window that cannot be restored may still be shown and focused.
void ShellMainWindow::show_and_focus()
{
    (void)m_app.show_window(MAIN_WINDOW_LABEL);
    (void)m_app.unminimize_window(MAIN_WINDOW_LABEL);
    (void)m_app.focus_window(MAIN_WINDOW_LABEL);
}

void ShellMainWindow::hide()
{
    (void)m_app.hide_window(MAIN_WINDOW_LABEL);
}

bool ShellMainWindow::is_visible()
{
    auto visible = m_app.is_window_visible(MAIN_WINDOW_LABEL);
    return visible && *visible;
}

} // namespace app_run
