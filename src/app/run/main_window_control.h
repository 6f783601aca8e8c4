// The main window ("main") as the tray sees it, through the shell's window operations. On the event-loop
// thread they act at once, so hiding from inside a close request works.
#pragma once

#include "shell/app_handle.h"
#include "shell/tray/main_window_control.h"

#include <string_view>

namespace app_run {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

class ShellMainWindow final : public windows_tray::MainWindowControl {
public:
    explicit ShellMainWindow(shell::AppHandle& app) : m_app(app) {}

    void show_and_focus() override;
    void hide() override;
    bool is_visible() override;

private:
    shell::AppHandle& m_app;
};

} // namespace app_run
