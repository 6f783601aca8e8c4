// Test helper: ends a running kelvo as the user does, with Quit in its tray icon's menu.
#pragma once

#include "shell/gtk/gui_support.h"
#include "shell/gtk/tray_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace shell_test {

// The program's exit status once it ended within `deadline`; a test failure and nothing when no Quit was there.
inline std::optional<int> quit_through_tray(BackgroundProgram& program, std::chrono::milliseconds deadline)
{
    TrayClient tray(program.pid());
    if (!wait_until([&] { return tray.icon_on_bus(); }, deadline) || !tray.click("Quit")) {
        ADD_FAILURE() << "no Quit in the tray: " << tray.last_error();
        return std::nullopt;
    }
    return program.wait_for_exit(deadline);
}

} // namespace shell_test
