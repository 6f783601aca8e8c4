// The read rule and the write rule of the renderer file layer. A guard answers the normalised path,
// on which the caller then works (never on the text it was given), or an error text that the caller
// passes on unchanged. Any thread. The lock is held only for the decision, never during the file
// work it guards, so a check and the operation after it are not atomic.
#pragma once

#include "root_support/renderer_fs_access.h"
#include "root_support/renderer_paths.h"
#include "file_system/file_system.h"

#include <expected>
#include <string>
#include <string_view>

namespace renderer_fs {

enum class AllowMissing { No, Yes };

// Readable: within a built-in data root, an exactly granted file, or within a granted read root.
// AllowMissing::Yes normalises in the requested form, so a missing file in an allowed folder passes.
// Errors: the normalisation error, "renderer fs access lock poisoned", "renderer fs access denied".
[[nodiscard]] PathResult ensure_renderer_read_access(RendererFsAccess& access, std::string_view path,
                                                     AllowMissing allow_missing);

// The write rule on a path that is already normalised: within a built-in data root or within the
// workspace write root. Errors: "renderer fs access lock poisoned", "renderer fs write access denied".
[[nodiscard]] std::expected<void, std::string> check_renderer_write_rule(RendererFsAccess& access,
                                                                         std::string const& normalised_path);

// Normalises in the requested form (the parent must exist), then applies the write rule.
[[nodiscard]] PathResult ensure_renderer_write_access(RendererFsAccess& access, std::string_view path);

// The folder of a checked write (canonical), opened by descriptor without following any link, so the write then
// happens in that folder whatever replaces its path. A link found on the way, one swapped in since the check
// included, answers "renderer fs write access denied"; any other failure `failure_prefix` and the system's text.
[[nodiscard]] std::expected<file_system::FileHandle, std::string> open_checked_write_folder(
    std::string const& folder, file_system::MissingFolders missing, std::string_view failure_prefix);

} // namespace renderer_fs
