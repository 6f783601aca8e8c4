// What a native open or save dialog is asked and what it answers. The answer travels on a one-shot reply slot:
// a sender dropped without an answer closes the slot, which is how a shell without dialogs says so.
#pragma once

#include "runtime/reply_slot.h"

#include <filesystem>
#include <string>
#include <vector>

namespace shell {

struct FileDialogRequest {
    std::string title {};
    // One filter: its shown name and the extensions it lets through, without the dot ("zip", "md").
    std::string filter_name {};
    std::vector<std::string> filter_extensions {};
    // The file name a save dialog proposes; ignored by an open dialog.
    std::string proposed_name {};
};

enum class FileDialogOutcome {
    Picked,       // `path` holds the chosen local path
    Cancelled,    // the user dismissed the dialog
    NotLocalPath, // the choice was a location that is no local file path
};

struct FileDialogAnswer {
    FileDialogOutcome outcome { FileDialogOutcome::Cancelled };
    std::filesystem::path path {};
};

using FileDialogSender = runtime::ReplySender<FileDialogAnswer>;

} // namespace shell
