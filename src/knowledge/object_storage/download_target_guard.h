// Keeps a download inside the folders the interface may write: the workspace write root and the application's own
// data folders. The destination's folder is resolved on disk (links followed) before any request is sent, and the
// writer then works on the resolved path, never on the text it was given: it opens that folder without following
// any link, so a folder swapped for a link meanwhile fails the write instead of redirecting it. Blocking (resolves
// paths); any thread.
#pragma once

#include "root_support/renderer_fs_access.h"

#include <expected>
#include <filesystem>
#include <string>

namespace knowledge_object_storage {

// `destination` is absolute. Answers the destination with its existing folders resolved and its missing folders
// (which the writer creates) appended as written. Errors: "renderer fs write access denied" (the folder, or the
// nearest existing one with the missing names appended, lies outside; a missing name "." or ".."),
// "download target is a symbolic link", "download target path must include a file name",
// "renderer fs access lock poisoned".
[[nodiscard]] std::expected<std::filesystem::path, std::string> guard_download_target(
    RendererFsAccess& access, std::filesystem::path const& destination);

} // namespace knowledge_object_storage
