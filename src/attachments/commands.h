// The interface commands of pasted files and workspace folders: materialize_clipboard_files,
// scan_workspace_folders, create_workspace_folder and create_desktop_project_folder. They touch the disk, so they
// run on the blocking pool.
#pragma once

#include "app/bridge/command_binding.h"

namespace attachments {

CommandBindings command_bindings();

} // namespace attachments
