// The interface commands of attachments and workspace folders: materialize_clipboard_files, read_image_data_url,
// parse_attachment_for_context (a task-pool task that waits for the Gateway),
// scan_workspace_folders, create_workspace_folder and create_desktop_project_folder. They touch the disk, so they
// run on the blocking pool.
#pragma once

#include "core/bridge/command_binding.h"

namespace attachments {

CommandBindings command_bindings();

} // namespace attachments
