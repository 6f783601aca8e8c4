#include "template_package_broker/building/export_file.h"

#include "app/root_support/user_temporaries.h"
#include "platform/file_system.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/os_error_text.h"
#include "template_package_broker/foundation/package_errors.h"

#include <array>
#include <cerrno>
#include <unistd.h>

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

// Creates the folder and its missing parents through the file-system layer.
std::expected<void, SystemError> make_export_folders(fs::path const& folder)
{
    auto const kind = file_system::entry_kind(folder);
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind == file_system::EntryKind::Directory)
        return {};
    if (*kind == file_system::EntryKind::Missing && folder.has_parent_path() && folder.parent_path() != folder) {
        auto const parent = make_export_folders(folder.parent_path());
        if (!parent)
            return parent;
    }
    auto made = file_system::make_directory(folder, 0777);
    if (!made && made.error().error_number == EEXIST) {
        auto const now = file_system::entry_kind(folder);
        if (now && *now == file_system::EntryKind::Directory)
            return {};
    }
    return made;
}

// NB: The partial sits in a folder the user chose, maybe shared: it is opened without following a planted link,
// and reused (truncated) when an earlier attempt left it.
std::expected<void, SystemError> copy_export_partial(fs::path const& source, fs::path const& partial)
{
    auto input = file_system::open_no_follow(source, file_system::Access::Read);
    if (!input)
        return std::unexpected(input.error());
    auto output = file_system::open_or_create(partial, 0666);
    if (!output)
        return std::unexpected(output.error());
    if (::ftruncate(output->fd(), 0) != 0)
        return std::unexpected(SystemError { "ftruncate", errno });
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

std::expected<void, SystemError> sync_export_partial(fs::path const& partial)
{
    auto file = file_system::open_no_follow(partial, file_system::Access::WriteOnly);
    if (!file)
        return std::unexpected(file.error());
    return file_system::sync_file(*file);
}

struct ExportStepFailure {
    std::string_view step;
    SystemError error;
};

std::string export_failure_text(Json const& details) { return std::string(STAGE_FAILED) + ":" + details.dump(); }

} // namespace

std::expected<void, std::string> atomic_install_file(fs::path const& source, fs::path const& target, std::string_view nonce)
{
    auto const folder = target.parent_path();
    auto const name = target.filename().native();
    if (folder.empty() || name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return std::unexpected(std::string(PATH_INVALID));
    auto const sibling = [&](std::string_view suffix) {
        return folder / ("." + name + "." + std::string(nonce) + std::string(suffix));
    };
    auto const partial = sibling(".partial");
    auto const backup = sibling(".backup");
    // A write to this target that a crash stopped is settled first; this one's siblings are journalled until done.
    user_temporaries::settle_leftovers(target);
    auto const journal = user_temporaries::record_export_siblings(target, nonce);

    bool backed_up = false;
    auto const install = [&]() -> std::expected<void, ExportStepFailure> {
        if (auto made = make_export_folders(folder); !made)
            return std::unexpected(ExportStepFailure { "prepare", made.error() });
        if (auto copied = copy_export_partial(source, partial); !copied)
            return std::unexpected(ExportStepFailure { "copy", copied.error() });
        if (auto synced = sync_export_partial(partial); !synced)
            return std::unexpected(ExportStepFailure { "sync", synced.error() });
        auto const existing = file_system::entry_kind(target);
        if (!existing)
            return std::unexpected(ExportStepFailure { "backup", existing.error() });
        // NB: Only a file is replaced: a folder (or a link, a FIFO, a device) the user has there is never moved
        // aside, since the export's answer would hide where it went.
        if (*existing == file_system::EntryKind::Directory)
            return std::unexpected(ExportStepFailure { "backup", SystemError { "rename", EISDIR } });
        if (*existing != file_system::EntryKind::Missing && *existing != file_system::EntryKind::RegularFile)
            return std::unexpected(ExportStepFailure { "backup", SystemError { "rename", EINVAL } });
        if (*existing != file_system::EntryKind::Missing) {
            if (auto moved = file_system::rename_replace(target, backup); !moved)
                return std::unexpected(ExportStepFailure { "backup", moved.error() });
            backed_up = true;
        }
        if (auto placed = file_system::rename_replace(partial, target); !placed)
            return std::unexpected(ExportStepFailure { "install", placed.error() });
        return {};
    };

    auto const installed = install();
    if (installed) {
        if (!backed_up)
            return {};
        auto const removed = file_system::remove_file(backup);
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
        if (auto restored = file_system::rename_replace(backup, target); !restored)
            details["recovery"]
                = Json { { "backupPath", export_path_text(backup) }, { "cause", cause(io_failure(restored.error())) } };
    }
    if (auto removed = file_system::remove_file(partial); !removed && removed.error().error_number != ENOENT)
        details["cleanup"] = Json { { "cause", cause(io_failure(removed.error())) }, { "partialPath", export_path_text(partial) } };
    return std::unexpected(export_failure_text(details));
}

} // namespace template_package_broker::building::export_file
