#include "template_package_broker/building/export_file.h"

#include "root_support/user_temporaries.h"
#include "file_system/file_system.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/package_errors.h"

#include <array>
#include <cerrno>

namespace template_package_broker::building::export_file {

namespace fs = std::filesystem;

std::string_view kind_of_errno(int error_number)
{
    switch (error_number) {
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "QuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    case EINPROGRESS: return "InProgress";
    default: return "Uncategorized";
    }
}

IoFailure io_failure(SystemError const& error)
{
    return IoFailure { .kind = std::string(kind_of_errno(error.error_number)),
        .message = os_error_text(error.error_number),
        .os_code = error.error_number };
}

Json cause(IoFailure const& failure)
{
    Json object = Json::object();
    object["kind"] = failure.kind;
    object["message"] = failure.message;
    object["osCode"] = failure.os_code ? Json(*failure.os_code) : Json(nullptr);
    return object;
}

namespace {

std::string export_path_text(fs::path const& path) { return utf8::lossy(path.native()); }

// NB: The partial sits in a folder the user chose, maybe shared: it is opened in the folder held open without
// following a planted link, and reused (truncated) when an earlier attempt left it.
std::expected<void, SystemError> copy_export_partial(fs::path const& source, int folder_fd, std::string const& partial)
{
    auto input = file_system::open_no_follow(source, file_system::Access::Read);
    if (!input)
        return std::unexpected(input.error());
    auto output = file_system::open_no_follow_at(folder_fd, partial, file_system::Access::WriteOnly);
    if (!output && output.error().error_number == ENOENT)
        output = file_system::create_new_at(folder_fd, partial, 0666);
    if (!output)
        return std::unexpected(output.error());
    auto const info = file_system::handle_info(*output);
    if (!info)
        return std::unexpected(info.error());
    if (info->kind != file_system::EntryKind::RegularFile)
        return std::unexpected(SystemError { "openat", EINVAL });
    if (info->size != 0) {
        if (auto cut = file_system::truncate_file(*output); !cut)
            return cut;
    }
    std::array<char, 65'536> buffer {};
    for (;;) {
        auto got = file_system::read_some(*input, buffer);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            return {};
        auto written = file_system::write_all(*output, std::string_view(buffer.data(), *got));
        if (!written)
            return written;
    }
}

std::expected<void, SystemError> sync_export_partial(int folder_fd, std::string const& partial)
{
    auto file = file_system::open_no_follow_at(folder_fd, partial, file_system::Access::WriteOnly);
    if (!file)
        return std::unexpected(file.error());
    return file_system::sync_file(*file);
}

struct ExportStepFailure {
    std::string_view step;
    SystemError error;
};

std::string export_failure_text(Json const& details) { return str_cat(STAGE_FAILED, ":", details.dump()); }

// The record of a step that failed before anything was made or moved.
std::string stage_failure_text(ExportStepFailure const& failure)
{
    Json const details = { { "cause", cause(io_failure(failure.error)) }, { "installed", false },
        { "operation", "export" }, { "step", failure.step } };
    return export_failure_text(details);
}

} // namespace

std::expected<void, std::string> atomic_install_file(fs::path const& source, fs::path const& target, std::string_view nonce)
{
    auto const name = target.filename().native();
    if (target.parent_path().empty() || name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return std::unexpected(std::string(PATH_INVALID));
    // NB: The chosen folder is resolved once and then opened without following a link; every later step works by
    // name in that open folder, so a folder swapped for a link meanwhile cannot redirect a write, rename or delete.
    std::error_code no_cwd;
    auto const chosen = fs::absolute(target.parent_path(), no_cwd);
    if (no_cwd)
        return std::unexpected(stage_failure_text({ "prepare", SystemError { "getcwd", no_cwd.value() } }));
    auto const resolved = file_system::resolve_links(chosen);
    if (!resolved)
        return std::unexpected(stage_failure_text({ "prepare", resolved.error() }));
    auto const& folder = *resolved;
    auto const placed_at = folder / name;
    auto const sibling_name = [&](std::string_view suffix) {
        return "." + name + "." + std::string(nonce) + std::string(suffix);
    };
    auto const partial_name = sibling_name(".partial");
    auto const backup_name = sibling_name(".backup");
    auto const partial = folder / partial_name;
    auto const backup = folder / backup_name;
    // A write to this target that a crash stopped is settled first; this one's siblings are journalled until done.
    user_temporaries::settle_leftovers(placed_at);
    auto const journal = user_temporaries::record_export_siblings(placed_at, nonce);

    file_system::FileHandle opened;
    bool backed_up = false;
    auto const install = [&]() -> std::expected<void, ExportStepFailure> {
        auto made = file_system::open_folder_no_follow(folder, file_system::MissingFolders::Create);
        if (!made)
            return std::unexpected(ExportStepFailure { "prepare", made.error() });
        opened = std::move(*made);
        if (auto copied = copy_export_partial(source, opened.fd(), partial_name); !copied)
            return std::unexpected(ExportStepFailure { "copy", copied.error() });
        if (auto synced = sync_export_partial(opened.fd(), partial_name); !synced)
            return std::unexpected(ExportStepFailure { "sync", synced.error() });
        auto const existing = file_system::entry_info_at(opened.fd(), name);
        if (!existing)
            return std::unexpected(ExportStepFailure { "backup", existing.error() });
        // NB: Only a file is replaced: a folder (or a link, a FIFO, a device) the user has there is never moved
        // aside, since the export's answer would hide where it went.
        if (existing->kind == file_system::EntryKind::Directory)
            return std::unexpected(ExportStepFailure { "backup", SystemError { "rename", EISDIR } });
        if (existing->kind != file_system::EntryKind::Missing && existing->kind != file_system::EntryKind::RegularFile)
            return std::unexpected(ExportStepFailure { "backup", SystemError { "rename", EINVAL } });
        if (existing->kind != file_system::EntryKind::Missing) {
            if (auto moved = file_system::rename_replace_at(opened.fd(), name, backup_name, backup); !moved)
                return std::unexpected(ExportStepFailure { "backup", moved.error() });
            backed_up = true;
        }
        if (auto placed = file_system::rename_replace_at(opened.fd(), partial_name, name, placed_at); !placed)
            return std::unexpected(ExportStepFailure { "install", placed.error() });
        return {};
    };

    auto const installed = install();
    if (installed) {
        if (!backed_up)
            return {};
        auto const removed = file_system::remove_file_at(opened.fd(), backup_name, backup);
        if (removed)
            return {};
        Json details = { { "backupPath", export_path_text(backup) }, { "cause", cause(io_failure(removed.error())) },
            { "installed", true }, { "operation", "export" }, { "step", "cleanup_backup" } };
        return std::unexpected(export_failure_text(details));
    }

    auto const& failure = installed.error();
    Json details = { { "cause", cause(io_failure(failure.error)) }, { "installed", false }, { "operation", "export" },
        { "step", failure.step } };
    if (backed_up) {
        if (auto restored = file_system::rename_replace_at(opened.fd(), backup_name, name, placed_at); !restored)
            details["recovery"]
                = Json { { "backupPath", export_path_text(backup) }, { "cause", cause(io_failure(restored.error())) } };
    }
    // Without the open folder nothing was made in it.
    if (opened.is_open()) {
        if (auto removed = file_system::remove_file_at(opened.fd(), partial_name, partial);
            !removed && removed.error().error_number != ENOENT)
            details["cleanup"] = Json { { "cause", cause(io_failure(removed.error())) }, { "partialPath", export_path_text(partial) } };
    }
    return std::unexpected(export_failure_text(details));
}

} // namespace template_package_broker::building::export_file
