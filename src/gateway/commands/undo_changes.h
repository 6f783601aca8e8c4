// Undo of the file changes the agent made in a turn: restore an edited or deleted file's earlier content, delete a
// file it created. Every undo first checks that the file still holds what the agent left (the after guard) and
// that the file lies inside the working folder, symlinks resolved. Records go to the log under "workspace-undo"
// with file names, path hashes and sizes only, never paths or contents. Blocking file work; any thread.
#pragma once

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_commands {

// Undoes one change. `file_path` is absolute or relative to `work_dir`; answers {filePath, ok, status, type} or
// the text the interface shows.
[[nodiscard]] std::expected<OrderedJson, std::string> undo_change_inner(std::string_view file_path,
    std::optional<std::string> const& before, std::optional<std::string> const& type,
    std::optional<std::string> const& after, std::optional<std::string> const& work_dir);

// The last component of a path, either separator counting; "unknown" when there is none or it is blank.
[[nodiscard]] std::string undo_file_name(std::string_view path);
// Trimmed; a text over 96 bytes keeps its first 48 and last 16 bytes around "…", cut at character boundaries.
[[nodiscard]] std::string sanitize_log_token(std::string_view text);
// FNV-1a 32-bit of the bytes, eight lower-case hex digits.
[[nodiscard]] std::string undo_path_hash(std::string_view path);
// "file=… pathHash=… type=… hasBefore=… beforeChars=… hasAfter=… afterChars=…" (sizes in bytes).
[[nodiscard]] std::string undo_change_log_summary(std::string_view file_path, std::optional<std::string> const& type,
    std::optional<std::string> const& before, std::optional<std::string> const& after);

void log_undo_info(std::string_view message);
void log_undo_warn(std::string_view message);

// The interface commands.
CommandResult undo_change(CommandContext& context);
CommandResult undo_all(CommandContext& context);

} // namespace gateway_commands
