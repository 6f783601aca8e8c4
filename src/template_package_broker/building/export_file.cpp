/*
 * Puts a finished package file at the path the user chose and reports a failure as a JSON record
 * the interface can read. The target is held first, which fixes its folder as an open descriptor;
 * the install then checks that folder, copies, flushes, moves an old file aside and renames the
 * new one into place. Steps after the choice work relative to the descriptor, while full paths
 * serve for reopening the folder, the journal and the reports. Two flags shared between the
 * install steps and the code after them decide what has to be undone.
 */
#include "template_package_broker/building/export_file.h"

#include "root_support/user_temporaries.h"
#include "file_system/file_system.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/package_errors.h"

#include <array>
#include <cerrno>
#include <sys/stat.h>

namespace template_package_broker::building::export_file {

namespace fs = std::filesystem;

// The names go into the `kind` member of the failure record, so changing one changes what the
// interface receives. Some codes share a name, such as EACCES and EPERM, and an unlisted one such
// as EIO becomes "Uncategorized".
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

// The number is kept beside its name, so ENOENT gives the kind "NotFound" together with its own
// code, and codes that share a kind can still be told apart.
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

// POSIX names may hold bytes that are not UTF-8, and JSON text may not. The reported path is
// therefore for display and can differ from the real one.
std::string export_path_text(fs::path const& path) { return utf8::lossy(path.native()); }

// `step` is a view and owns no text, so it must refer to something that outlives the failure, as
// the string literals passed in this code do.
struct ExportStepFailure {
    std::string_view step;
    IoFailure cause;
};

ExportStepFailure step_failure(std::string_view step, SystemError const& error) { return { step, io_failure(error) }; }

// The caller gets one string: the stage-failed code, a colon and the record, so the code can be
// split off at the first colon.
std::string export_failure_text(Json const& details) { return str_cat(STAGE_FAILED, ":", details.dump()); }

// The record of a step that failed before anything was made or moved.
std::string stage_failure_text(ExportStepFailure const& failure)
{
    Json const details = { { "cause", cause(failure.cause) }, { "installed", false }, { "operation", "export" },
        { "step", failure.step } };
    return export_failure_text(details);
}

// NB: The partial sits in a folder the user chose, maybe shared: it is made new in the held folder, so nothing
// planted at its name (a link, a FIFO, another's file) is ever opened or written. The written descriptor is the
// one flushed.
std::expected<file_system::FileHandle, ExportStepFailure> copy_export_partial(file_system::HeldFolder const& source_folder,
    std::string const& source, int folder_fd, std::string const& partial)
{
    // Reading and writing errors alike are reported as the "copy" step; the cause tells them apart
    // only by its error code.
    auto const copy_failure = [](SystemError const& error) { return std::unexpected(step_failure("copy", error)); };
    auto input = source_folder.open_file(source, file_system::Access::Read);
    if (!input)
        return copy_failure(input.error());
    auto const info = file_system::handle_info(*input);
    if (!info)
        return copy_failure(info.error());
    // Checked on the open handle rather than by name, so the answer concerns the very file that
    // will be read. A source of another kind is reported as EINVAL, thus "InvalidInput".
    if (info->kind != file_system::EntryKind::RegularFile)
        return copy_failure(SystemError { "open", EINVAL });
    auto output = file_system::create_new_at(folder_fd, partial, 0666);
    if (!output)
        return copy_failure(output.error());
    std::array<char, 65'536> buffer {};
    // Copies up to 64 KiB a pass until a read returns 0, the end of the file. A file of 100,000
    // bytes can take reads of 65,536 and 34,464 and then the empty one; shorter reads work as
    // well, since just the bytes obtained are written.
    for (;;) {
        auto got = file_system::read_some(*input, buffer);
        if (!got)
            return copy_failure(got.error());
        // The handle is returned still open because the caller has to flush it before the rename.
        if (*got == 0)
            return std::move(*output);
        if (auto written = file_system::write_all(*output, std::string_view(buffer.data(), *got)); !written)
            return copy_failure(written.error());
    }
}

// Device and inode are compared together, as an inode number is unique only within its own
// filesystem.
struct FolderIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(FolderIdentity const&) const = default;
};

// Asking for "." relative to the descriptor describes the open folder itself, wherever its path
// leads by now.
std::expected<FolderIdentity, SystemError> folder_identity(int folder_fd)
{
    auto const status = file_system::entry_status_at(folder_fd, ".");
    if (!status)
        return std::unexpected(status.error());
    return FolderIdentity { status->st_dev, status->st_ino };
}

} // namespace

std::expected<ChosenTarget, std::string> ChosenTarget::hold(fs::path const& target)
{
    auto const name = target.filename().native();
    // A bare "report.zip" has no parent folder and "/tmp/out/" has no file name, so both are
    // refused. The UTF-8 check covers the file name alone.
    if (target.parent_path().empty() || name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return std::unexpected(std::string(PATH_INVALID));
    std::error_code no_cwd;
    // A relative folder is tied to the current directory at this moment, so a later change of
    // directory does not move the target.
    auto const chosen = fs::absolute(target.parent_path(), no_cwd);
    if (no_cwd)
        return std::unexpected(stage_failure_text(step_failure("prepare", SystemError { "getcwd", no_cwd.value() })));
    auto resolved = file_system::resolve_links(chosen);
    if (!resolved)
        return std::unexpected(stage_failure_text(step_failure("prepare", resolved.error())));
    ChosenTarget held;
    held.m_chosen = target;
    held.m_folder = std::move(*resolved);
    held.m_name = name;
    // A folder still to be made is made at the install, below the nearest one that exists now.
    auto at = held.m_folder;
    // Climbs until a folder opens, putting each missing name in front. For /home/u/new/sub where
    // only /home/u exists, the list grows from "sub" to "new", "sub", and /home/u is held.
    for (;;) {
        auto opened = file_system::open_folder_no_follow(at, file_system::MissingFolders::Refuse);
        if (opened) {
            held.m_held = std::move(*opened);
            held.m_held_path = std::move(at);
            break;
        }
        // Only a folder that does not exist lets the climb go on. Another error, such as a refused
        // permission or a link found on the way, ends it, and so does reaching the root, which has
        // no parent to try.
        if (opened.error().error_number != ENOENT || at == at.root_path())
            return std::unexpected(stage_failure_text(step_failure("prepare", opened.error())));
        held.m_missing.insert(held.m_missing.begin(), at.filename().native());
        at = at.parent_path();
    }
    return held;
}

// Meaningful after a successful install: before it, `m_held` may still be an ancestor of the
// target's folder, and the name would be looked up in the wrong place.
std::expected<file_system::EntryInfo, SystemError> ChosenTarget::installed_info() const
{
    return file_system::entry_info_at(m_held.fd(), m_name);
}

namespace {

// The "prepare" step: the held folder must still be the one the chosen path leads to, reached again from the
// root without following a link; then the missing folders are made below it, each opened without following a
// link, and the last one is held in its place.
std::expected<void, IoFailure> prepare_chosen_folder(fs::path const& held_path, file_system::FileHandle& held,
    std::vector<std::string>& missing)
{
    auto again = file_system::open_folder_no_follow(held_path, file_system::MissingFolders::Refuse);
    if (!again)
        return std::unexpected(io_failure(again.error()));
    auto const now = folder_identity(again->fd());
    if (!now)
        return std::unexpected(io_failure(now.error()));
    auto const then = folder_identity(held.fd());
    if (!then)
        return std::unexpected(io_failure(then.error()));
    // The held descriptor keeps its inode in use, so a folder made in its place cannot have the
    // same pair. No system call failed here, hence the missing error code.
    if (*now != *then)
        return std::unexpected(IoFailure { .kind = "Other",
            .message = "the chosen folder was replaced after it was chosen",
            .os_code = std::nullopt });
    // Follows the path in step with the descriptor; the folders themselves are made and opened
    // relative to `held`.
    auto reached = held_path;
    for (auto const& name : missing) {
        reached /= name;
        // A folder that someone else made in the meantime is accepted here. The open and the kind
        // check that follow decide whether it can be used.
        if (auto made = file_system::make_directory_at(held.fd(), name, 0777, reached);
            !made && made.error().error_number != EEXIST)
            return std::unexpected(io_failure(made.error()));
        auto next = file_system::open_no_follow_at(held.fd(), name, file_system::Access::Read);
        if (!next)
            return std::unexpected(io_failure(next.error()));
        auto const info = file_system::handle_info(*next);
        if (!info)
            return std::unexpected(io_failure(info.error()));
        if (info->kind != file_system::EntryKind::Directory)
            return std::unexpected(io_failure(SystemError { "openat", ENOTDIR }));
        // Assigning closes the parent and goes one level deeper, so the next name is made inside
        // the folder just opened.
        held = std::move(*next);
    }
    // The folders exist now and `held` is the innermost one. A list left filled would make the
    // same names again below it at the next install.
    missing.clear();
    return {};
}

} // namespace

// Runs the steps in a lambda and then settles the outcome in one place, so an early return from a
// step still reaches the restore and the removal of the partial. A failure to undo something is
// added to the record without hiding the original cause.
std::expected<void, std::string> atomic_install_file(file_system::HeldFolder const& source_folder,
    std::string const& source, ChosenTarget& target, std::string_view nonce)
{
    auto const& folder = target.m_folder;
    auto const& name = target.m_name;
    auto const placed_at = folder / name;
    // For "report.zip" and the nonce "ab12" the partial is ".report.zip.ab12.partial". As siblings
    // of the target they lie in the same folder, which lets a plain rename move them to and from
    // its name.
    auto const sibling_name = [&](std::string_view suffix) {
        return "." + name + "." + std::string(nonce) + std::string(suffix);
    };
    auto const partial_name = sibling_name(".partial");
    auto const backup_name = sibling_name(".backup");
    auto const partial = folder / partial_name;
    auto const backup = folder / backup_name;
    // A write to this target that a crash stopped is settled first; this one's siblings are journalled until done.
    user_temporaries::settle_leftovers(placed_at);
    // Recorded before either sibling can exist, so a crash at a later step finds them already
    // noted. The result is kept in a local that lives until the function returns.
    auto const journal = user_temporaries::record_export_siblings(placed_at, nonce);

    bool prepared = false;
    bool backed_up = false;
    auto const install = [&]() -> std::expected<void, ExportStepFailure> {
        if (auto ready = prepare_chosen_folder(target.m_held_path, target.m_held, target.m_missing); !ready)
            return std::unexpected(ExportStepFailure { "prepare", ready.error() });
        prepared = true;
        // `m_held` is now the target's own folder, so its recorded path has to follow. Otherwise a
        // second install with the same target would compare the folder with its ancestor and
        // refuse.
        target.m_held_path = target.m_folder;
        int const folder_fd = target.m_held.fd();
        auto copied = copy_export_partial(source_folder, source, folder_fd, partial_name);
        if (!copied)
            return std::unexpected(copied.error());
        // The data must reach the disk before the rename gives it the target's name; otherwise a
        // crash could leave that name on a file with incomplete contents.
        if (auto synced = file_system::sync_file(*copied); !synced)
            return std::unexpected(step_failure("sync", synced.error()));
        copied->close();
        // Looked up after the copy, just before the old file is moved, because the copy may take
        // long and the entry can change meanwhile.
        auto const existing = file_system::entry_info_at(folder_fd, name);
        if (!existing)
            return std::unexpected(step_failure("backup", existing.error()));
        // NB: Only a file is replaced: a folder (or a link, a FIFO, a device) the user has there is never moved
        // aside, since the export's answer would hide where it went.
        if (existing->kind == file_system::EntryKind::Directory)
            return std::unexpected(step_failure("backup", SystemError { "rename", EISDIR }));
        if (existing->kind != file_system::EntryKind::Missing && existing->kind != file_system::EntryKind::RegularFile)
            return std::unexpected(step_failure("backup", SystemError { "rename", EINVAL }));
        if (existing->kind != file_system::EntryKind::Missing) {
            // The old file is renamed, not deleted, so its contents stay available until the new
            // file has its place.
            if (auto moved = file_system::rename_replace_at(folder_fd, name, backup_name, backup); !moved)
                return std::unexpected(step_failure("backup", moved.error()));
            // Set only after the rename succeeded. Set earlier, a failed backup would make the
            // recovery look for a file that was never moved.
            backed_up = true;
        }
        if (auto placed = file_system::rename_replace_at(folder_fd, partial_name, name, placed_at); !placed)
            return std::unexpected(step_failure("install", placed.error()));
        return {};
    };

    auto const installed = install();
    // Read after the steps have run, since preparing may have replaced `m_held` and closed the
    // descriptor it had before.
    int const folder_fd = target.m_held.fd();
    if (installed) {
        if (!backed_up)
            return {};
        auto const removed = file_system::remove_file_at(folder_fd, backup_name, backup);
        if (removed)
            return {};
        // The new file is in place although an error is returned. Callers must look at
        // "installed", which is true in this case alone, and "backupPath" names the old copy still
        // on disk.
        Json details = { { "backupPath", export_path_text(backup) }, { "cause", cause(io_failure(removed.error())) },
            { "installed", true }, { "operation", "export" }, { "step", "cleanup_backup" } };
        return std::unexpected(export_failure_text(details));
    }

    auto const& failure = installed.error();
    Json details = { { "cause", cause(failure.cause) }, { "installed", false }, { "operation", "export" },
        { "step", failure.step } };
    // Moves the old file back to its name. "recovery" appears in the record only when that fails,
    // and then tells where the user's previous file remains.
    if (backed_up) {
        if (auto restored = file_system::rename_replace_at(folder_fd, backup_name, name, placed_at); !restored)
            details["recovery"]
                = Json { { "backupPath", export_path_text(backup) }, { "cause", cause(io_failure(restored.error())) } };
    }
    // Before the folder was ready nothing was made in it.
    if (prepared) {
        // A partial that is not there is no error: the copy may have failed before making it, for
        // instance when the source could not be opened. Other removal errors are added under
        // "cleanup" with the path left behind.
        if (auto removed = file_system::remove_file_at(folder_fd, partial_name, partial);
            !removed && removed.error().error_number != ENOENT)
            details["cleanup"] = Json { { "cause", cause(io_failure(removed.error())) }, { "partialPath", export_path_text(partial) } };
    }
    return std::unexpected(export_failure_text(details));
}

std::expected<void, std::string> atomic_install_file(fs::path const& source, ChosenTarget& target, std::string_view nonce)
{
    auto const source_folder = file_system::HeldFolder::open_base(source.parent_path());
    // A source folder that cannot be opened is reported as the "copy" step, and the target has not
    // been touched at that point.
    if (!source_folder)
        return std::unexpected(stage_failure_text(step_failure("copy", source_folder.error())));
    return atomic_install_file(*source_folder, source.filename().string(), target, nonce);
}

std::expected<void, std::string> atomic_install_file(fs::path const& source, fs::path const& target, std::string_view nonce)
{
    // Holding and installing follow each other directly here, so a replaced folder is noticed only
    // within this call. A caller that waits between choice and install should hold the target
    // itself.
    auto held = ChosenTarget::hold(target);
    if (!held)
        return std::unexpected(std::move(held.error()));
    return atomic_install_file(source, *held, nonce);
}

} // namespace template_package_broker::building::export_file
