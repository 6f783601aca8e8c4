/*
 * Serialises a record into one line and appends it to the log folder on the calling thread, or
 * appends a batch that is already serialised. The level functions build an input view,
 * write_log_in turns it into text in a buffer, and write_serialized_logs_in takes the lock and
 * appends. The environment is read at the entry point and passed down, so a record's time zone,
 * debug switch and folder come from the same reading.
 */
#include "logging/log_writer.h"

#include "logging/kept_buffer.h"
#include "logging/log_environment.h"
#include "logging/log_serializer.h"
#include "logging/runtime_log_config.h"
#include "logging/stderr_line.h"

#include <cstdio>

namespace logging {

PoisonableMutex<LogWriteState>& log_write_lock()
{
    // Never destroyed: threads may still log while the process exits.
    static auto* LOG_WRITE_LOCK = new PoisonableMutex<LogWriteState>();
    return *LOG_WRITE_LOCK;
}

// The batch written with HOME and USERPROFILE as read by the caller.
static std::expected<void, std::string> write_serialized_logs_in(std::string_view batch, LogEnvironment const& env)
{
    if (batch.empty())
        return {};
    // Two results are nested here: the outer one fails when the lock is poisoned, the inner one
    // carries the outcome of the folder lookup or the append. The folder is looked up under the
    // lock because its cache is part of the guarded state.
    auto written = log_write_lock().with_locked([&](LogWriteState& state) -> std::expected<void, std::string> {
        auto const& folder = state.logs_dir.get(env.home, env.user_profile);
        if (!folder)
            return std::unexpected(std::string("failed to resolve log directory"));
        return state.writer.append(*folder, batch);
    });
    if (!written)
        return std::unexpected(std::string("log write lock poisoned"));
    return std::move(*written);
}

std::expected<void, std::string> write_serialized_logs(std::string_view batch)
{
    return write_serialized_logs_in(batch, read_log_environment());
}

static std::expected<void, std::string> write_log_in(LogInputView const& input, LogEnvironment const& env)
{
    // `line` refers into `buffer`, so the buffer has to stay alive until the write below has
    // returned.
    KeptBuffer buffer(KeptBufferUse::Line);
    std::string& line = buffer.text();
    line.reserve(TYPICAL_LOG_LINE_BYTES); // room for an ordinary record without growing
    // When nothing is appended, the line stays empty and the write below succeeds without taking
    // the lock.
    auto kept = append_log_entry(line, input, env.tz);
    if (!kept)
        return std::unexpected(std::move(kept.error()));
    return write_serialized_logs_in(line, env);
}

std::expected<void, std::string> write_log(LogInputView const& input)
{
    return write_log_in(input, read_log_environment());
}

std::expected<void, std::string> write_log(LogInput const& input) { return write_log(view_of(input)); }

static std::string_view level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::Info:
        return "info";
    case LogLevel::Warn:
        return "warn";
    case LogLevel::Error:
        return "error";
    }
    // Reached only by a value outside the enum, which is undefined behaviour; a new level needs
    // its own case above.
    std::unreachable();
}

void log_with_level(LogLevel level, std::string_view component, std::string_view event, std::string_view message)
{
    // NB: One look at the environment serves the whole record.
    auto const env = read_log_environment();
    // Printed before the write, so the message does not depend on whether the record can be
    // written.
    if (level == LogLevel::Error || debug_stderr_enabled(env.debug))
        write_stderr_line(message);
    LogInputView input{
        .level = level_name(level),
        .source = NATIVE_SOURCE,
        .component = component,
        .event = event,
        .message = message,
    };
    (void)write_log_in(input, env); // a native record that cannot be written is dropped silently
}

void log_app_info(std::string_view event, std::string_view message)
{
    log_with_level(LogLevel::Info, "desktop-app", event, message);
}

void log_app_warn(std::string_view event, std::string_view message)
{
    log_with_level(LogLevel::Warn, "desktop-app", event, message);
}

void log_app_error(std::string_view event, std::string_view message)
{
    log_with_level(LogLevel::Error, "desktop-app", event, message);
}

void log_update_info(std::string_view message) { log_with_level(LogLevel::Info, "updater", "update.info", message); }

void log_update_error(std::string_view message)
{
    log_with_level(LogLevel::Error, "updater", "update.error", message);
}

} // namespace logging
