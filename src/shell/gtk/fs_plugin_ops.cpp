/*
 * Carries out the file commands of a page. `run_fs_plugin_command` picks the handler, which reads
 * its arguments from the payload and lets `permitted_path` resolve and check each path. The
 * handler then opens the folder without following links and works on a name inside that open
 * folder. This order matters: going back to the path text after the check could reach another file
 * if a link had been put there meanwhile. Helpers pass errors on as text in `std::expected`, and
 * the handlers turn them into a command failure.
 */
#include "shell/gtk/fs_plugin_ops.h"

#include "core/context/fs_scope_check.h"
#include "root_support/user_temporaries.h"
#include "file_system/file_system.h"
#include "file_system/atomic_file.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/utf8.h"
#include "support/worker_group.h"

#include <cerrno>
#include <filesystem>
#include <span>
#include <sys/stat.h>

namespace shell_gtk {

namespace fs = std::filesystem;

namespace {

// Follow: the file a link points to is what the call reaches. Entry: the name itself (created, removed, renamed).
enum class Reach { Follow, Entry };

// Holds references and a view, not copies, so it may not outlive the arguments of
// `run_fs_plugin_command`, which builds it on its stack.
struct FsTask {
    FsAccess const& access;
    std::string_view command;
    Json const& payload;
};

// A checked path and its folder, opened after the check by a walk that follows no link.
struct CheckedEntry {
    // The resolved path that passed the check, not the text the page sent.
    fs::path path;
    // An open descriptor stays with the same folder even if its path is renamed or replaced, so it
    // has to stay open until the work on `name` is done.
    file_system::FileHandle folder;
    std::string name; // the final name, within `folder`
};

} // namespace

// Quotes the path as the page gave it, so neither the resolved location nor the reason for the
// refusal shows.
static std::string forbidden(std::string const& given) { return str_cat("forbidden path: ", given); }

// The checked path is resolved, so a link met on it by the no-follow walk or at its final name (ELOOP) took a
// folder's or file's place after the check, or was never resolved: the call is refused as outside the scope.
static std::string failure_text(std::string_view what, std::string const& given, SystemError const& error)
{
    if (error.error_number == ELOOP)
        return forbidden(given);
    return str_cat(what, given, ": ", system_error_text(error.error_number));
}

// Resolves the path, then asks the scopes about the result. If "/data/link" points to
// "/etc/hosts", `Follow` checks "/etc/hosts", the file that would be read, while `Entry` checks
// "/data/link", the name that would be removed or replaced.
static std::expected<fs::path, std::string> permitted_path(FsAccess const& access, std::string const& given, Reach reach)
{
    fs::path path(given);
    // A relative path would depend on the process's working directory, so it is refused before
    // anything is resolved.
    if (given.empty() || !path.is_absolute())
        return std::unexpected(forbidden(given));
    std::error_code error;
    fs::path resolved;
    // `weakly_canonical` accepts a missing tail, so a file still to be created can be checked too.
    // A path that ends in a separator has no final name to keep apart and is resolved whole, even
    // for `Entry`.
    if (reach == Reach::Follow || !path.has_filename()) {
        resolved = fs::weakly_canonical(path, error);
    } else {
        resolved = fs::weakly_canonical(path.parent_path(), error) / path.filename();
    }
    // When resolving fails, the path is checked as it was given. Links may remain in it; the later
    // walk follows none and refuses them.
    if (error)
        resolved = path;
    // Also removes a final "..", which `Entry` keeps as a name: "/data/a/.." becomes "/data/" here
    // and "/data" in the next step. The root has no relative part and stays "/".
    resolved = resolved.lexically_normal();
    if (!resolved.has_filename() && resolved.has_relative_path())
        resolved = resolved.parent_path(); // a trailing separator names the folder itself
    auto allowed = app_context::check_fs_path(*access.permissions, access.permit, *access.variables,
                                              *access.runtime_scope, resolved.string());
    if (!allowed)
        return std::unexpected(forbidden(given));
    return resolved;
}

// The checked entry with its folder open. `what` begins the error text of a folder that cannot be opened.
static std::expected<CheckedEntry, std::string> checked_entry(
    FsAccess const& access, std::string const& given, Reach reach, std::string_view what)
{
    auto path = permitted_path(access, given, reach);
    if (!path)
        return std::unexpected(std::move(path.error()));
    if (!path->has_relative_path())
        return std::unexpected(forbidden(given)); // the root is no entry of a folder
    // A missing parent is an error and is not created; just the recursive `mkdir` creates folders
    // on the way.
    auto folder = file_system::open_folder_no_follow(path->parent_path(), file_system::MissingFolders::Refuse);
    if (!folder)
        return std::unexpected(failure_text(what, given, folder.error()));
    // Taken before `path` is moved into the result on the next line.
    auto name = path->filename().string();
    return CheckedEntry { std::move(*path), std::move(*folder), std::move(name) };
}

// A payload that is no object, a missing key and a value that is no text all give the same error,
// which names the argument and the command.
static std::expected<std::string, std::string> payload_text(FsTask const& task, char const* key)
{
    auto found = task.payload.is_object() ? task.payload.find(key) : task.payload.end();
    if (!task.payload.is_object() || found == task.payload.end() || !found->is_string())
        return std::unexpected(str_cat("invalid args `", key, "` for command `", task.command, "`: expected a text"));
    return found->get<std::string>();
}

// Anything but a JSON `true` inside an `options` object is false, so a missing or malformed option
// leaves a command in its plain form: no append, no recursion.
static bool payload_option(FsTask const& task, char const* key)
{
    if (!task.payload.is_object() || !task.payload.contains("options") || !task.payload["options"].is_object())
        return false;
    auto const& options = task.payload["options"];
    auto found = options.find(key);
    return found != options.end() && found->is_boolean() && found->get<bool>();
}

// Takes a text as it is, or an array of whole numbers from 0 to 255, one for each byte.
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
            // A bad item ends the loop early, and the size comparison below notices it: [72, 105]
            // gives "Hi", but [72, 300] stops with one byte for two items and is refused. An empty
            // array passes as empty data.
            if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255)
                break;
            bytes.push_back(static_cast<char>(item.get<std::uint64_t>()));
        }
        if (bytes.size() == found->size())
            return bytes;
    }
    return std::unexpected(str_cat("invalid args `data` for command `", task.command, "`: expected bytes"));
}

// The span owns nothing; the text must stay alive and unchanged while it is used.
static std::span<std::uint8_t const> as_bytes(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

static std::string file_exists_text(std::string const& given)
{
    return str_cat("failed to create file at path: ", given, ": ", system_error_text(EEXIST));
}

// Appends to the file the path resolves to, which was checked; a link put in its place since is refused.
static CommandResult append_command(FsTask const& task, std::string const& given, std::string const& data)
{
    auto entry = checked_entry(task.access, given, Reach::Follow, "failed to open file at path: ");
    if (!entry)
        return command_failure(std::move(entry.error()));
    auto creation = payload_option(task, "createNew") ? file_system::AppendCreation::CreateNew
                                                      : file_system::AppendCreation::CreateOrKeep;
    // 0666 as the umask narrows it, as any of the user's programs would make the file.
    auto file = file_system::open_append_at(entry->folder.fd(), entry->name, 0666, creation, entry->path);
    if (!file && file.error().error_number == EEXIST)
        return command_failure(file_exists_text(given));
    if (!file)
        return command_failure(failure_text("failed to open file at path: ", given, file.error()));
    // Success is answered after the sync, not just after the write. Unlike the replacing write, an
    // append works on the file itself, so a failure can leave part of the data in it.
    auto written = file_system::write_all(*file, data);
    if (written)
        written = file_system::sync_file(*file);
    if (!written)
        return command_failure(failure_text("failed to write file at path: ", given, written.error()));
    return Json();
}

static CommandResult write_command(FsTask const& task)
{
    auto given = payload_text(task, "path");
    if (!given)
        return command_failure(std::move(given.error()));
    auto data = write_data(task);
    if (!data)
        return command_failure(std::move(data.error()));
    // Appending needs the file behind a link, while a plain write replaces the name itself. The
    // two resolve the path differently, so they part before the path is checked.
    if (payload_option(task, "append"))
        return append_command(task, *given, *data);
    auto entry = checked_entry(task.access, *given, Reach::Entry, "failed to write file at path: ");
    if (!entry)
        return command_failure(std::move(entry.error()));
    if (payload_option(task, "createNew")) {
        auto info = file_system::entry_info_at(entry->folder.fd(), entry->name);
        if (!info)
            return command_failure(failure_text("failed to write file at path: ", *given, info.error()));
        // Whatever has the name counts as existing, a folder or a link included, not just a
        // regular file.
        if (info->kind != file_system::EntryKind::Missing)
            return command_failure(file_exists_text(*given));
    }
    // NB: The new content is renamed over the final name in the open folder, so a link there is replaced, not followed.
    auto written = user_temporaries::write_file_atomically_in(
        entry->folder, entry->path, as_bytes(*data), atomic_file::user_file_mode());
    if (!written)
        return command_failure(str_cat("failed to write file at path: ", *given, ": ", written.error().message()));
    return Json();
}

// 1700000000 s and 123456789 ns give 1700000000123. The seconds are widened before the
// multiplication, so a 32-bit `time_t` does not overflow. Times before 1970 work too, as the
// nanoseconds count forward: -1 s and 500000000 ns give -500.
static std::int64_t unix_millis(timespec const& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

// Serves both `stat` and `lstat`: `Follow` describes the file behind a link, `Entry` the link
// itself.
static CommandResult stat_command(FsTask const& task, Reach reach)
{
    auto given = payload_text(task, "path");
    if (!given)
        return command_failure(std::move(given.error()));
    std::string_view const what = "failed to get metadata of path: ";
    auto entry = checked_entry(task.access, *given, reach, what);
    if (!entry)
        return command_failure(std::move(entry.error()));
    auto status = file_system::entry_status_at(entry->folder.fd(), entry->name);
    if (!status)
        return command_failure(failure_text(what, *given, status.error()));
    if (reach == Reach::Follow && S_ISLNK(status->st_mode))
        return command_failure(forbidden(*given)); // put in place of the resolved entry after the check
    auto const& info = *status;
    // `readonly` means that nobody has a write bit: 0444 gives true, 0644 leaves 0200 and gives
    // false. It does not tell whether this user may write. `mode` keeps the file type bits, so a
    // regular file with 0644 reports 0100644. `birthtime` is always null.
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

// Does not use `checked_entry`, because a parent that cannot be opened is an answer here and not
// an error: the path does not exist.
static CommandResult exists_command(FsAccess const& access, std::string const& given)
{
    auto path = permitted_path(access, given, Reach::Follow);
    if (!path)
        return command_failure(std::move(path.error()));
    if (!path->has_relative_path())
        return command_failure(forbidden(given));
    auto folder = file_system::open_folder_no_follow(path->parent_path(), file_system::MissingFolders::Refuse);
    if (!folder && folder.error().error_number == ELOOP)
        return command_failure(forbidden(given));
    if (!folder)
        return Json(false);
    auto info = file_system::entry_info_at(folder->fd(), path->filename().string());
    // A resolved path should not end in a link. One found here came after the check or could not
    // be resolved, as with a link whose target is missing, so the call is refused and not answered
    // with false.
    if (info && info->kind == file_system::EntryKind::Link)
        return command_failure(forbidden(given));
    return Json(info && info->kind != file_system::EntryKind::Missing);
}

static CommandResult read_dir_command(FsAccess const& access, std::string const& given)
{
    std::string_view const what = "failed to read directory at path: ";
    auto path = permitted_path(access, given, Reach::Follow);
    if (!path)
        return command_failure(std::move(path.error()));
    // Opens the listed folder itself, not its parent, so the root needs no special case here.
    auto folder = file_system::open_folder_no_follow(*path, file_system::MissingFolders::Refuse);
    if (!folder)
        return command_failure(failure_text(what, given, folder.error()));
    auto listed = file_system::list_directory_at(folder->fd());
    if (!listed)
        return command_failure(failure_text(what, given, listed.error()));
    Json entries = Json::array();
    for (auto const& entry : *listed) {
        // JSON text has to be UTF-8, so other bytes in a name are replaced, and such a name may
        // not lead back to its file. Links are not followed: a link to a folder has just
        // `isSymlink` set. A socket or device has all three flags false.
        entries.push_back(Json { { "name", utf8::lossy(entry.name) },
            { "isDirectory", entry.kind == file_system::EntryKind::Directory },
            { "isFile", entry.kind == file_system::EntryKind::RegularFile },
            { "isSymlink", entry.kind == file_system::EntryKind::Link } });
    }
    return entries;
}

static CommandResult mkdir_command(FsTask const& task, std::string const& given)
{
    std::string_view const what = "failed to create directory at path: ";
    // With `recursive`, missing parents are created and a folder that already exists is a success.
    // Without it, `checked_entry` demands an existing parent.
    if (payload_option(task, "recursive")) {
        auto path = permitted_path(task.access, given, Reach::Entry);
        if (!path)
            return command_failure(std::move(path.error()));
        // NB: Each missing level is made with mkdirat on its parent's descriptor; an existing folder is kept.
        auto made = file_system::open_folder_no_follow(*path, file_system::MissingFolders::Create);
        if (!made)
            return command_failure(failure_text(what, given, made.error()));
        return Json();
    }
    auto entry = checked_entry(task.access, given, Reach::Entry, what);
    if (!entry)
        return command_failure(std::move(entry.error()));
    auto made = file_system::make_directory_at(entry->folder.fd(), entry->name, 0777, entry->path);
    if (!made)
        return command_failure(failure_text(what, given, made.error()));
    return Json();
}

static CommandResult remove_command(FsTask const& task, std::string const& given)
{
    std::string_view const what = "failed to remove path: ";
    // `Entry` keeps a final link unresolved, so the link is removed and not what it points to.
    auto path = permitted_path(task.access, given, Reach::Entry);
    if (!path)
        return command_failure(std::move(path.error()));
    if (!path->has_relative_path())
        return command_failure(forbidden(given));
    bool const recursive = payload_option(task, "recursive");
    auto folder = file_system::open_folder_no_follow(path->parent_path(), file_system::MissingFolders::Refuse);
    if (!folder) {
        // The error number is needed here, which `checked_entry` would already have turned into
        // text. With `recursive`, a missing parent, or a file in its place, means the goal is
        // already reached. Other errors are still reported.
        int const error = folder.error().error_number;
        if (recursive && (error == ENOENT || error == ENOTDIR))
            return Json(); // nothing there to remove
        return command_failure(failure_text(what, given, folder.error()));
    }
    auto const name = path->filename().string();
    std::expected<void, SystemError> removed;
    if (recursive) {
        auto threads = worker_group::folder_walk_group();
        removed = file_system::remove_tree_at(folder->fd(), name, *path, threads);
    } else {
        auto info = file_system::entry_info_at(folder->fd(), name);
        // A missing entry is reported as a kind, not as an error. It is turned into ENOENT so that
        // it takes the same error path as a failed lookup.
        if (info && info->kind == file_system::EntryKind::Missing)
            info = std::unexpected(SystemError { "fstatat", ENOENT });
        if (!info)
            return command_failure(failure_text(what, given, info.error()));
        // A link to a folder has the kind `Link`, so it goes to `remove_file_at` like a file.
        if (info->kind == file_system::EntryKind::Directory)
            removed = file_system::remove_directory_at(folder->fd(), name, *path);
        else
            removed = file_system::remove_file_at(folder->fd(), name, *path);
    }
    if (!removed)
        return command_failure(failure_text(what, given, removed.error()));
    return Json();
}

static CommandResult read_command(FsTask const& task, std::string const& given)
{
    std::string_view const what = "failed to read file at path: ";
    auto entry = checked_entry(task.access, given, Reach::Follow, what);
    if (!entry)
        return command_failure(std::move(entry.error()));
    auto bytes = file_system::read_regular_file_at(entry->folder.fd(), entry->name, MAX_FS_PLUGIN_FILE_BYTES);
    if (!bytes)
        return command_failure(failure_text(what, given, bytes.error()));
    // Text is answered as one string with invalid UTF-8 replaced; `read_file` keeps the exact
    // bytes as an array of numbers, so "Hi" becomes [72, 105].
    if (task.command == "read_text_file")
        return Json(utf8::lossy(*bytes));
    Json numbers = Json::array();
    // `unsigned char` matters: where plain `char` is signed, the byte 0xE9 would come out as -23
    // and not as 233.
    for (unsigned char byte : *bytes)
        numbers.push_back(byte);
    return numbers;
}

static CommandResult one_path_command(FsTask const& task)
{
    auto given = payload_text(task, "path");
    if (!given)
        return command_failure(std::move(given.error()));
    if (task.command == "exists")
        return exists_command(task.access, *given);
    if (task.command == "read_dir")
        return read_dir_command(task.access, *given);
    if (task.command == "mkdir")
        return mkdir_command(task, *given);
    if (task.command == "remove")
        return remove_command(task, *given);
    // Whatever is not matched above is treated as a read. That holds for `read_file` and
    // `read_text_file`; a new name in `is_fs_plugin_command` needs its own branch here or in
    // `run_fs_plugin_command`, or it would read the path.
    return read_command(task, *given);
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
    // Both ends are taken as `Entry`, so renaming a link moves the link and leaves its target
    // alone. Both must pass the check before anything is moved.
    if (rename) {
        std::string_view const what = "failed to rename old path: ";
        auto from = checked_entry(task.access, *from_given, Reach::Entry, what);
        if (!from)
            return command_failure(std::move(from.error()));
        auto to = checked_entry(task.access, *to_given, Reach::Entry, what);
        if (!to)
            return command_failure(std::move(to.error()));
        auto moved = file_system::move_replace_at(from->folder.fd(), from->name, to->folder.fd(), to->name, to->path);
        if (!moved)
            return command_failure(failure_text(what, *from_given, moved.error()));
        return Json();
    }
    // A copy reads through a link at the source but replaces a link at the target.
    std::string_view const read_what = "failed to read file at path: ";
    auto from = checked_entry(task.access, *from_given, Reach::Follow, read_what);
    if (!from)
        return command_failure(std::move(from.error()));
    // The target is checked before the source is read, so a refused target costs no read of the
    // file.
    auto to = checked_entry(task.access, *to_given, Reach::Entry, "failed to copy file to path: ");
    if (!to)
        return command_failure(std::move(to.error()));
    auto bytes = file_system::read_regular_file_at(from->folder.fd(), from->name, MAX_FS_PLUGIN_FILE_BYTES);
    if (!bytes)
        return command_failure(failure_text(read_what, *from_given, bytes.error()));
    // The whole content is held in memory, which the read limit bounds. The copy gets the usual
    // mode for the user's files, not the mode of the source.
    auto written = user_temporaries::write_file_atomically_in(
        to->folder, to->path, as_bytes(*bytes), atomic_file::user_file_mode());
    if (!written)
        return command_failure(str_cat("failed to copy file to path: ", *to_given, ": ", written.error().message()));
    return Json();
}

// `handle_fs_command` asks this before it hands work to the pool, so a name missing from the list
// never reaches the dispatch below, even if a branch for it exists.
bool is_fs_plugin_command(std::string_view command)
{
    for (std::string_view name : { "read_file", "read_text_file", "read_dir", "exists", "mkdir", "write_file",
             "write_text_file", "remove", "rename", "copy_file", "stat", "lstat" }) {
        if (name == command)
            return true;
    }
    return false;
}

// Expects a command that `is_fs_plugin_command` accepts; the name is not checked again here, and
// an unknown one would end in `one_path_command`.
CommandResult run_fs_plugin_command(FsAccess const& access, std::string_view command, Json const& payload)
{
    FsTask const task { access, command, payload };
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

} // namespace shell_gtk
