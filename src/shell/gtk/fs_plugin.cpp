// The file-system plugin, within the scopes of the window permissions and the run-time scope. Every path is
// checked as the file it will reach (links resolved, except the final name of an entry that is itself acted on,
// such as a removed link); the disk work runs on the blocking pool.
#include "shell/gtk/plugin_call.h"

#include "app/context/fs_scope_check.h"
#include "support/utf8.h"
#include "shell/gtk/shell_state.h"
#include "support/atomic_file.h"
#include "support/str_cat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace shell_gtk {

namespace fs = std::filesystem;

namespace {

// What a task on the blocking pool needs to check paths. Safe: the state shuts its runtime down, waiting for
// these tasks, before any of the referenced members goes.
struct FsAccess {
    app_context::PermissionSet const* permissions = nullptr;
    app_context::CallPermit permit {};
    app_context::PathVariables const* variables = nullptr;
    app_context::FsRuntimeScope const* runtime_scope = nullptr;
};

// Follow: the file a link points to is what the call reaches. Entry: the name itself (created, removed, renamed).
enum class Reach { Follow, Entry };

struct FsTask {
    FsAccess access;
    std::string command;
    Json payload;
};

} // namespace

static std::string io_error(std::string_view what, std::error_code const& error)
{
    return str_cat(what, ": ", error.message());
}

static std::expected<fs::path, std::string> permitted_path(FsAccess const& access, std::string const& given, Reach reach)
{
    fs::path path(given);
    if (given.empty() || !path.is_absolute())
        return std::unexpected(str_cat("forbidden path: ", given));
    std::error_code error;
    fs::path resolved;
    if (reach == Reach::Follow || !path.has_filename()) {
        resolved = fs::weakly_canonical(path, error);
    } else {
        resolved = fs::weakly_canonical(path.parent_path(), error) / path.filename();
    }
    if (error)
        resolved = path.lexically_normal();
    auto allowed = app_context::check_fs_path(*access.permissions, access.permit, *access.variables,
                                              *access.runtime_scope, resolved.string());
    if (!allowed)
        return std::unexpected(str_cat("forbidden path: ", given));
    return resolved;
}

static std::expected<std::string, std::string> payload_text(FsTask const& task, char const* key)
{
    auto found = task.payload.is_object() ? task.payload.find(key) : task.payload.end();
    if (!task.payload.is_object() || found == task.payload.end() || !found->is_string())
        return std::unexpected(str_cat("invalid args `", key, "` for command `", task.command, "`: expected a text"));
    return found->get<std::string>();
}

static bool payload_option(FsTask const& task, char const* key)
{
    if (!task.payload.is_object() || !task.payload.contains("options") || !task.payload["options"].is_object())
        return false;
    auto const& options = task.payload["options"];
    auto found = options.find(key);
    return found != options.end() && found->is_boolean() && found->get<bool>();
}

static std::expected<std::string, std::string> read_bytes(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::unexpected(str_cat("failed to open file at path: ", path.string()));
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return std::unexpected(str_cat("failed to read file at path: ", path.string()));
    return bytes;
}

static std::expected<std::string, std::string> write_data(FsTask const& task)
{
    auto found = task.payload.is_object() ? task.payload.find("data") : task.payload.end();
    if (found == task.payload.end())
        return std::unexpected(str_cat("invalid args `data` for command `", task.command, "`: missing"));
    if (found->is_string())
        return found->get<std::string>();
    std::string bytes;
    if (found->is_array()) {
        for (auto const& item : *found) {
            if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255)
                break;
            bytes.push_back(static_cast<char>(item.get<std::uint64_t>()));
        }
        if (bytes.size() == found->size())
            return bytes;
    }
    return std::unexpected(str_cat("invalid args `data` for command `", task.command, "`: expected bytes"));
}

static std::expected<void, std::string> append_bytes(fs::path const& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); // as the umask narrows it
    if (fd < 0)
        return std::unexpected(io_error("failed to open file", std::error_code(errno, std::generic_category())));
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            auto error = std::error_code(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(io_error("failed to write file", error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        return std::unexpected(io_error("failed to write file", std::error_code(errno, std::generic_category())));
    return {};
}

static CommandResult write_command(FsTask const& task)
{
    auto given = payload_text(task, "path");
    if (!given)
        return command_failure(std::move(given.error()));
    auto path = permitted_path(task.access, *given, Reach::Entry);
    if (!path)
        return command_failure(std::move(path.error()));
    auto data = write_data(task);
    if (!data)
        return command_failure(std::move(data.error()));
    std::error_code error;
    if (payload_option(task, "createNew") && fs::exists(fs::symlink_status(*path, error)))
        return command_failure(str_cat("failed to create file at path: ", *given, ": File exists"));
    if (payload_option(task, "append")) {
        auto appended = append_bytes(*path, *data);
        if (!appended)
            return command_failure(std::move(appended.error()));
        return Json();
    }
    auto written = atomic_file::write_file_atomically(*path, std::string_view(*data));
    if (!written)
        return command_failure(str_cat("failed to write file at path: ", *given, ": ", written.error().message()));
    return Json();
}

static std::int64_t unix_millis(timespec const& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

static CommandResult stat_command(FsTask const& task, Reach reach)
{
    auto given = payload_text(task, "path");
    if (!given)
        return command_failure(std::move(given.error()));
    auto path = permitted_path(task.access, *given, reach);
    if (!path)
        return command_failure(std::move(path.error()));
    struct stat info {};
    int status = reach == Reach::Follow ? ::stat(path->c_str(), &info) : ::lstat(path->c_str(), &info);
    if (status != 0)
        return command_failure(io_error(str_cat("failed to get metadata of path: ", *given),
                                        std::error_code(errno, std::generic_category())));
    return Json {
        { "isFile", S_ISREG(info.st_mode) },
        { "isDirectory", S_ISDIR(info.st_mode) },
        { "isSymlink", S_ISLNK(info.st_mode) },
        { "size", static_cast<std::uint64_t>(info.st_size) },
        { "mtime", unix_millis(info.st_mtim) },
        { "atime", unix_millis(info.st_atim) },
        { "birthtime", Json() },
        { "readonly", (info.st_mode & 0222) == 0 },
        { "mode", static_cast<std::uint32_t>(info.st_mode) },
    };
}

static CommandResult read_dir_command(fs::path const& path, std::string const& given)
{
    std::error_code error;
    Json entries = Json::array();
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        auto status = it->symlink_status(error);
        if (error)
            break;
        entries.push_back(Json { { "name", utf8::lossy(it->path().filename().string()) },
            { "isDirectory", fs::is_directory(status) },
            { "isFile", fs::is_regular_file(status) },
            { "isSymlink", fs::is_symlink(status) } });
    }
    if (error)
        return command_failure(io_error(str_cat("failed to read directory at path: ", given), error));
    return entries;
}

static CommandResult one_path_command(FsTask const& task)
{
    auto given = payload_text(task, "path");
    if (!given)
        return command_failure(std::move(given.error()));
    bool names_entry = task.command == "mkdir" || task.command == "remove";
    auto path = permitted_path(task.access, *given, names_entry ? Reach::Entry : Reach::Follow);
    if (!path)
        return command_failure(std::move(path.error()));
    std::error_code error;
    if (task.command == "exists")
        return Json(fs::exists(*path, error));
    if (task.command == "read_dir")
        return read_dir_command(*path, *given);
    if (task.command == "mkdir") {
        bool created = payload_option(task, "recursive") ? fs::create_directories(*path, error)
                                                         : fs::create_directory(*path, error);
        if (error || (!created && !payload_option(task, "recursive")))
            return command_failure(io_error(str_cat("failed to create directory at path: ", *given),
                                            error ? error : std::make_error_code(std::errc::file_exists)));
        return Json();
    }
    if (task.command == "remove") {
        if (payload_option(task, "recursive"))
            fs::remove_all(*path, error);
        else if (!fs::remove(*path, error) && !error)
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        if (error)
            return command_failure(io_error(str_cat("failed to remove path: ", *given), error));
        return Json();
    }
    auto bytes = read_bytes(*path);
    if (!bytes)
        return command_failure(std::move(bytes.error()));
    if (task.command == "read_text_file")
        return Json(utf8::lossy(*bytes));
    Json numbers = Json::array();
    for (unsigned char byte : *bytes)
        numbers.push_back(byte);
    return numbers;
}

static CommandResult two_path_command(FsTask const& task)
{
    bool rename = task.command == "rename";
    auto from_given = payload_text(task, rename ? "oldPath" : "fromPath");
    if (!from_given)
        return command_failure(std::move(from_given.error()));
    auto to_given = payload_text(task, rename ? "newPath" : "toPath");
    if (!to_given)
        return command_failure(std::move(to_given.error()));
    auto from = permitted_path(task.access, *from_given, rename ? Reach::Entry : Reach::Follow);
    if (!from)
        return command_failure(std::move(from.error()));
    auto to = permitted_path(task.access, *to_given, Reach::Entry);
    if (!to)
        return command_failure(std::move(to.error()));
    if (rename) {
        std::error_code error;
        fs::rename(*from, *to, error);
        if (error)
            return command_failure(io_error(str_cat("failed to rename old path: ", *from_given), error));
        return Json();
    }
    auto bytes = read_bytes(*from);
    if (!bytes)
        return command_failure(std::move(bytes.error()));
    auto written = atomic_file::write_file_atomically(*to, std::string_view(*bytes));
    if (!written)
        return command_failure(str_cat("failed to copy file to path: ", *to_given, ": ", written.error().message()));
    return Json();
}

static CommandResult run_fs_task(FsTask const& task)
{
    std::string_view command = task.command;
    if (command == "write_file" || command == "write_text_file")
        return write_command(task);
    if (command == "stat")
        return stat_command(task, Reach::Follow);
    if (command == "lstat")
        return stat_command(task, Reach::Entry);
    if (command == "rename" || command == "copy_file")
        return two_path_command(task);
    return one_path_command(task);
}

static bool is_implemented(std::string_view command)
{
    for (std::string_view name : { "read_file", "read_text_file", "read_dir", "exists", "mkdir", "write_file",
             "write_text_file", "remove", "rename", "copy_file", "stat", "lstat" }) {
        if (name == command)
            return true;
    }
    return false;
}

void handle_fs_command(PluginCall&& call)
{
    if (!is_implemented(call.command))
        return call.fail(unsupported_command(call));
    FsTask task { .access = { .permissions = &call.state.context.permissions,
                      .permit = std::move(call.permit),
                      .variables = &call.state.path_variables,
                      .runtime_scope = &call.state.fs_scope },
        .command = call.command,
        .payload = std::move(call.payload) };
    call.state.runtime->spawn_blocking([task = std::move(task), reply = std::move(call.reply)]() mutable {
        CommandResult result = [&]() -> CommandResult {
            try {
                return run_fs_task(task);
            } catch (std::exception const& error) {
                return command_failure(error.what());
            }
        }();
        reply(std::move(result));
    });
}

} // namespace shell_gtk
