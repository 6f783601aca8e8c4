// The native open and save dialogs behind shell::AppHandle, on GtkFileChooserNative (the desktop portal where
// there is one). Private to the GTK shell. Any thread may call; the dialog itself lives on the main thread.
#pragma once

#include "shell/file_dialog.h"

#include <memory>

namespace shell_gtk {

struct ShellState;

enum class FileDialogAction { Open, Save };

// Shows the dialog soon after on the main thread, modal to the main window when it exists. The answer goes to
// `answer`; when the shell is gone first, the sender is dropped and the slot closes.
void show_native_file_dialog(std::weak_ptr<ShellState> state, FileDialogAction action,
                             shell::FileDialogRequest request, shell::FileDialogSender answer);

} // namespace shell_gtk
