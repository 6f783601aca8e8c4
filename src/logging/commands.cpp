/*
 * Adapts the log commands to the bridge: each body takes its arguments from the context, calls the
 * logging function that does the work, and turns the result into JSON or a command failure. Errors
 * from reading entries, writing and listing are passed on with their own text, while unresolved
 * log paths get a fixed one. The bodies keep no state of their own; command_bindings() ties them
 * to their command names.
 */
#include "logging/commands.h"

#include "logging/log_batch_writer.h"
#include "logging/log_input.h"
#include "logging/log_writer.h"
#include "logging/recent_logs.h"
#include "logging/runtime_log_config.h"

#include "platform/shell_open.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <array>

namespace logging {

static CommandResult get_runtime_log_config_body(CommandContext&)
{
    return to_ordered_json(current_runtime_log_config());
}

static CommandResult set_runtime_log_config_body(CommandContext& context)
{
    // logToFile is read and checked by the bridge but has no effect: file logging cannot be turned off.
    auto levels = context.get<std::vector<std::string>>("logLevels");
    // Answers with what the replacement returned, not with the levels as they were passed in.
    return to_ordered_json(replace_runtime_log_config(levels));
}

static CommandResult append_log_body(CommandContext& context)
{
    auto input = read_log_input(context.take("entry"));
    if (!input)
        return command_failure(std::move(input.error()));
    auto written = write_log(*input);
    if (!written)
        return command_failure(std::move(written.error()));
    // Success carries no value, so the answer is a JSON null.
    return Json();
}

// The answer is the count of accepted entries that the batch writer reports.
static CommandResult append_logs_answer(std::expected<std::size_t, std::string> accepted)
{
    if (!accepted)
        return command_failure(std::move(accepted.error()));
    return Json(*accepted);
}

static CommandResult append_logs_body(CommandContext& context)
{
    auto raw = context.take("entries");
    // NB: Shared, so a batch the writer thread makes its records from keeps its texts until it has.
    auto entries = std::make_shared<std::vector<LogInput>>();
    // Anything but an array leaves the list empty, and the empty batch still goes to the writer,
    // which decides the answer.
    if (raw.is_array()) {
        entries->reserve(raw.size());
        for (auto& item : raw) {
            auto input = read_log_input(std::move(item));
            // One unreadable entry fails the whole command. The batch is handed over only after
            // the loop, so none of the entries before it has been written by then.
            if (!input)
                return command_failure(std::move(input.error()));
            entries->push_back(std::move(*input));
        }
    }
    // The views are made from the texts in `entries`, so the shared pointer goes along with them.
    // The vector must not be changed after this point.
    return append_logs_answer(append_log_batch(views_of(*entries), entries));
}

static CommandResult get_log_paths_body(CommandContext&)
{
    auto paths = get_log_paths();
    if (!paths)
        return command_failure("failed to resolve log paths");
    return to_ordered_json(*paths);
}

static std::uint64_t limit_argument(CommandContext& context)
{
    // Both commands that take a limit read it here, so they share one default.
    return context.get_optional<std::uint64_t>("limit").value_or(DEFAULT_RECENT_LOG_LIMIT);
}

static CommandResult get_recent_runtime_logs_body(CommandContext& context)
{
    auto files = get_recent_runtime_logs(limit_argument(context));
    if (!files)
        return command_failure(std::move(files.error()));
    OrderedJson list = OrderedJson::array();
    for (auto const& file : *files)
        list.push_back(to_ordered_json(file));
    return list;
}

static CommandResult create_recent_logs_zip_body(CommandContext& context)
{
    auto bundle = create_recent_logs_zip(limit_argument(context));
    if (!bundle)
        return command_failure(std::move(bundle.error()));
    return to_ordered_json(*bundle);
}

// The opener takes absolute paths only, so a relative home folder cannot make it open something else.
static std::expected<void, std::string> open_folder(std::string const& folder)
{
    auto trimmed = string_utils::trim_white_space(folder);
    if (trimmed.empty())
        return std::unexpected(std::string("path is required"));
    // "logs" or "./logs" is refused here, and the message includes the trimmed path.
    if (!trimmed.starts_with('/'))
        return std::unexpected(
            str_cat("cannot open a relative path in the shell; expected an absolute path: ", trimmed));
    return platform_shell::open_path(std::filesystem::path(std::string(trimmed)));
}

static CommandResult open_log_folder_body(CommandContext&)
{
    // The folder comes from get_log_paths() and not from the command's arguments, so the caller
    // cannot choose what is opened.
    auto paths = get_log_paths();
    if (!paths)
        return command_failure("failed to resolve log directory");
    auto opened = open_folder(paths->log_dir);
    if (!opened)
        return command_failure(std::move(opened.error()));
    return Json();
}

CommandBindings command_bindings()
{
    // Static, so the table outlives the call whether or not CommandBindings copies it. The array
    // size is spelled out and has to grow with a new entry. A body that reads files or starts a
    // program needs BlockingPool named here, as the last three have.
    static constexpr std::array<CommandBinding, 8> BINDINGS = {{
        {"get_runtime_log_config", get_runtime_log_config_body},
        {"set_runtime_log_config", set_runtime_log_config_body},
        {"append_log", append_log_body},
        {"append_logs", append_logs_body},
        {"get_log_paths", get_log_paths_body},
        {"get_recent_runtime_logs", get_recent_runtime_logs_body, RunOn::BlockingPool},
        {"create_recent_logs_zip", create_recent_logs_zip_body, RunOn::BlockingPool},
        {"open_log_folder", open_log_folder_body, RunOn::BlockingPool},
    }};
    return BINDINGS;
}

} // namespace logging
