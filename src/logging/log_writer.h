// The synchronous ways into the log files: a serialised batch, one entry, or one native record with a level, a
// component, an event and a message. Every append holds the process-wide log write lock from choosing the file to
// the end of the write, so batches never interleave within a file. Any thread; the caller's thread does the write.
#pragma once

#include "logging/app_home.h"
#include "logging/log_folder_writer.h"
#include "logging/log_input.h"

#include "support/poisonable_mutex.h"

#include <expected>
#include <string>
#include <string_view>

namespace logging {

// The word written as `source` by every record of the backend's own areas (and of the desktop-action helper):
// the name of our webview shell.
inline constexpr std::string_view NATIVE_SOURCE = "kelvo-shell";

enum class LogLevel { Info = 0, Warn = 1, Error = 2 };

struct LogWriteState {
    LogFolderWriter writer;
    LogsDirCache logs_dir;
};

// The log write lock, guarding the one writer of the log folder.
PoisonableMutex<LogWriteState>& log_write_lock();

// Appends the JSON lines to the current log file of logs_dir(). An empty batch succeeds without touching anything.
// Errors: "log write lock poisoned", "failed to resolve log directory", or the file system's text.
[[nodiscard]] std::expected<void, std::string> write_serialized_logs(std::string_view batch);

// Serialises the entry as a batch of one (dropped when its level is disabled) and writes it.
[[nodiscard]] std::expected<void, std::string> write_log(LogInput const& input);
[[nodiscard]] std::expected<void, std::string> write_log(LogInputView const& input);

// Writes an info, warn or error record with the native source. Error records, and every record while KELVO_DEBUG is
// on, also print the message on standard error. Never reports a failure.
void log_with_level(LogLevel level, std::string_view component, std::string_view event, std::string_view message);

void log_app_info(std::string_view event, std::string_view message);
void log_app_warn(std::string_view event, std::string_view message);
void log_app_error(std::string_view event, std::string_view message);
void log_update_info(std::string_view message);
void log_update_error(std::string_view message);

} // namespace logging
