/*
 * Keeps each import operation as a folder with a JSON record under the import area, and serialises
 * access to it with file locks. A change starts by taking the root lock, then loads and validates
 * the record, alters it in memory and writes it back through one replacing write. Steps that load,
 * persist or clean up take no lock themselves and rely on the caller's root lock, while
 * lock_and_load_operation, get_operation, lock_preparation and source_path take it on their own
 * and must not be called with it held. Failures come back as error texts.
 */
#include "template_package_broker/import_transaction/operation_store.h"

#include "file_system/file_system_read.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/foundation/package_errors.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace template_package_broker::import_transaction {

namespace {

constexpr std::string_view ROOT_LOCK_FILE = ".lock";
constexpr std::string_view PREPARATION_LOCK_FILE = ".preparation.lock";
constexpr std::string_view OPERATION_RECORD_FILE = "operation.json";

std::unexpected<std::string> store_error(std::string_view code) { return std::unexpected(std::string(code)); }

// ".write_" + 32 hexadecimal digits + ".partial".
bool is_write_temporary_name(std::string_view name)
{
    constexpr std::string_view suffix = ".partial";
    // At least one character must remain between the leading dot and the suffix, which also keeps
    // the length computed below from wrapping. A full name has 1 + 6 + 32 + 8 = 47 characters, and
    // the 38 in the middle, "write_" and the digits, go to is_opaque_ref.
    if (name.size() <= suffix.size() + 1 || name.front() != '.' || !name.ends_with(suffix))
        return false;
    return is_opaque_ref("write", name.substr(1, name.size() - 1 - suffix.size()));
}

// Left by writes that crashed before their rename; none is live while the root lock is held.
void remove_orphaned_temporaries(file_system::HeldFolder const& folder)
{
    // A folder that cannot be listed is passed over without an error, because the write that
    // follows does not depend on this cleanup.
    auto entries = folder.list();
    if (!entries)
        return;
    for (auto const& entry : *entries) {
        if (entry.kind == file_system::EntryKind::Directory || !is_write_temporary_name(entry.name))
            continue;
        (void)folder.remove_file(entry.name); // a leftover that stays is only clutter
    }
}

// The bytes arrive as an unopened result, so a value that could not be serialised is reported
// here, after the folder and target checks, and leaves the old file in place. The caller must hold
// the root lock, since the cleanup below removes every matching temporary it finds, including one
// that another writer is still filling.
std::expected<void, std::string> write_bytes_replacing(std::filesystem::path const& path,
    std::expected<std::string, std::string> const& bytes)
{
    auto const folder = path.parent_path();
    if (folder.empty() || path.filename().empty())
        return store_error(PATH_INVALID);
    auto folder_ok = require_directory(folder);
    if (!folder_ok)
        return folder_ok;
    // The look at the target, the cleanup, the new file and the rename all go through this one
    // held folder, not through the path again.
    auto held = hold_folder(folder);
    if (!held)
        return store_error(held.error().error_number == ELOOP ? SYMLINK_FORBIDDEN : IMPORT_RECOVERY_REQUIRED);
    auto const name = path.filename().string();
    auto target = held->entry_info(name);
    if (!target)
        return store_error(IMPORT_RECOVERY_REQUIRED);
    // A missing target passes, which is how a first record gets written. A link is refused because
    // a rename would replace the link itself and not the file it points to.
    if (target->kind == file_system::EntryKind::Directory || target->kind == file_system::EntryKind::Link)
        return store_error(SYMLINK_FORBIDDEN);
    // This has to run before the new temporary exists, because that name has the same form and
    // would be removed as an orphan.
    remove_orphaned_temporaries(*held);
    auto const temporary = "." + opaque_ref("write") + ".partial";
    // The steps sit in one lambda so that each failure among them reaches the single cleanup
    // below.
    auto written = [&]() -> std::expected<void, std::string> {
        if (!bytes)
            return std::unexpected(bytes.error());
        if (auto created = write_new_at(*held, temporary, *bytes); !created)
            return created;
        if (!held->rename(temporary, *held, name, file_system::Replace::Existing))
            return store_error(STAGE_FAILED);
        // The rename has already happened here, so an error from this last check does not mean
        // that the old content is still in place. The removal below then finds no temporary, and
        // its result is ignored.
        return require_directory(folder);
    }();
    if (!written)
        (void)held->remove_file(temporary); // the write's own error is the one that counts
    return written;
}

// Steps 3 and 4 of both locks: the lock file's own kind, then an open that creates it and never truncates it.
std::expected<file_system::FileHandle, std::string> open_lock_file(std::filesystem::path const& path)
{
    auto entry = hold_parent(path);
    if (!entry)
        return store_error(entry.error().error_number == ELOOP ? SYMLINK_FORBIDDEN : IMPORT_RECOVERY_REQUIRED);
    // Only a folder or a link is refused at this point. A look that fails, or a missing file,
    // falls through to the open, which decides.
    auto kind = entry->parent.entry_info(entry->name);
    if (kind && (kind->kind == file_system::EntryKind::Directory || kind->kind == file_system::EntryKind::Link))
        return store_error(SYMLINK_FORBIDDEN);
    // Opened when it stands, made new otherwise; a lock file made by another process meanwhile is then opened.
    auto file = entry->parent.open_file(entry->name, file_system::Access::ReadWrite);
    // Each round creates the file, or opens it when another process was quicker (EEXIST). If that
    // open reports ENOENT, the file has vanished again and a second round follows; after two
    // rounds the error stands. An error other than ENOENT ends the loop at once, so a lock file
    // that exists but cannot be opened is not created anew.
    for (int attempt = 0; !file && file.error().error_number == ENOENT && attempt < 2; ++attempt) {
        file = entry->parent.create_file(entry->name, IMPORT_FILE_MODE, file_system::Access::ReadWrite);
        if (!file && file.error().error_number == EEXIST)
            file = entry->parent.open_file(entry->name, file_system::Access::ReadWrite);
    }
    if (!file)
        return store_error(IMPORT_RECOVERY_REQUIRED);
    // The kind is asked again of the open handle, since the name may have come to mean something
    // else after the first look. This also refuses pipes and devices, which the first look lets
    // through.
    auto opened = file_system::handle_info(*file);
    if (!opened || opened->kind != file_system::EntryKind::RegularFile)
        return store_error(IMPORT_RECOVERY_REQUIRED);
    return std::move(*file);
}

// Takes the handle over and waits until the lock is granted.
std::expected<file_system::FileLock, std::string> lock_file(file_system::FileHandle file)
{
    auto held = file_system::FileLock::lock(std::move(file));
    if (!held)
        return store_error(IMPORT_RECOVERY_REQUIRED);
    return std::move(*held);
}

// Expects the root lock to be held, as source_path does. The record keeps the bare hexadecimal
// digits, so the 7 characters of "sha256:" are cut off. The operation is changed before it is
// persisted, so after a failed write the value in memory has a digest that the file lacks, and the
// caller should drop it.
std::expected<void, std::string> record_source_digest(
    std::filesystem::path const& root, ImportOperation& operation, std::filesystem::path const& source)
{
    auto hashed = hash_regular(source, SOURCE_ARCHIVE_CAP);
    if (!hashed)
        return std::unexpected(hashed.error());
    operation.archive_sha256 = hashed->digest.substr(std::string_view("sha256:").size());
    return persist_operation(root, operation);
}

} // namespace

std::expected<void, std::string> for_each_import_name(
    std::filesystem::path const& root, std::function<void(std::string const&)> const& visit)
{
    auto const held = hold_folder(root);
    if (!held)
        return store_error(IMPORT_RECOVERY_REQUIRED);
    auto opened = file_system::open_folder_for_reading_at(held->fd(), std::string(IMPORTS_FOLDER));
    if (!opened)
        return store_error(IMPORT_RECOVERY_REQUIRED);
    // From here the descriptor has no owner until fdopendir succeeds; closedir then closes it
    // along with the stream. When fdopendir fails it has taken nothing over, hence the explicit
    // close.
    int const fd = opened->release();
    struct CloseFolder {
        void operator()(DIR* folder) const { (void)::closedir(folder); }
    };
    std::unique_ptr<DIR, CloseFolder> const folder(::fdopendir(fd));
    if (!folder) {
        ::close(fd);
        return store_error(IMPORT_RECOVERY_REQUIRED);
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and only an error sets errno. It
        // is cleared before each call because visit may have left a value there, which would make
        // a normal end look like a failure.
        errno = 0;
        dirent const* entry = ::readdir(folder.get());
        if (!entry)
            return errno == 0 ? std::expected<void, std::string> {} : store_error(IMPORT_RECOVERY_REQUIRED);
        // The name is copied because the entry's storage may be reused by the next readdir.
        std::string const name(entry->d_name);
        if (name != "." && name != "..")
            visit(name);
    }
}

bool remove_unrecorded_operation(std::filesystem::path const& root, std::string const& name)
{
    // The form of the name is checked before anything is opened, so other entries of the import
    // area are left alone.
    if (!is_operation_id(name))
        return false;
    auto const imports = hold_folder(root / IMPORTS_FOLDER);
    if (!imports)
        return false;
    auto const folder = imports->folder_below(name);
    if (!folder)
        return false; // a link or a file at the name is not an operation of ours
    // Only a definite Missing allows the removal. When the look fails, or something of another
    // kind stands at the record's name, the folder stays, as it may hold an operation that still
    // counts.
    auto const record = folder->entry_info(std::string(OPERATION_RECORD_FILE));
    if (!record || record->kind != file_system::EntryKind::Missing)
        return false;
    return imports->remove_tree(name).has_value();
}

// Only builds the path and does not look at the disk, so the folder may not exist.
std::expected<std::filesystem::path, std::string> operation_dir(
    std::filesystem::path const& root, std::string_view operation_id)
{
    if (!is_operation_id(operation_id))
        return store_error(PATH_INVALID);
    return root / IMPORTS_FOLDER / operation_id;
}

std::expected<void, std::string> write_json(std::filesystem::path const& path, Json const& value)
{
    return write_bytes_replacing(path, import_baseline::canonical_bytes(value));
}

std::expected<void, std::string> write_json(std::filesystem::path const& path, OrderedJson const& value)
{
    return write_bytes_replacing(path, import_baseline::canonical_bytes(value));
}

std::expected<file_system::FileLock, std::string> lock_root(std::filesystem::path const& root)
{
    auto root_ok = require_directory(root);
    if (!root_ok)
        return std::unexpected(root_ok.error());
    auto const imports = root / IMPORTS_FOLDER;
    auto imports_ok = ensure_directory(imports);
    if (!imports_ok)
        return std::unexpected(imports_ok.error());
    auto file = open_lock_file(imports / ROOT_LOCK_FILE);
    if (!file)
        return std::unexpected(file.error());
    auto held = lock_file(std::move(*file));
    if (!held)
        return held;
    // The wait for the lock may have been long, so the folder is checked again before the caller
    // starts to work in it.
    auto still = require_directory(imports);
    if (!still)
        return std::unexpected(still.error());
    return held;
}

std::expected<file_system::FileLock, std::string> lock_preparation(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key)
{
    auto root_lock = lock_root(root);
    if (!root_lock)
        return root_lock;
    // The record is loaded before the lock file is opened, so no lock file is created for an
    // operation that is absent, invalid or refused for this identity.
    auto loaded = load_operation(root, operation_id, identity_key);
    if (!loaded)
        return std::unexpected(loaded.error());
    auto folder = operation_dir(root, operation_id);
    if (!folder)
        return std::unexpected(folder.error());
    // Opened while the root lock is still held. The wait below is then on this handle and not on
    // the path.
    auto file = open_lock_file(*folder / PREPARATION_LOCK_FILE);
    if (!file)
        return std::unexpected(file.error());
    // NB: The root lock is never waited for while a preparation lock is wanted, so the order stays acyclic.
    root_lock->release();
    auto held = lock_file(std::move(*file));
    if (!held)
        return held;
    // get_operation takes the root lock itself, so the release above must come first: flock treats
    // a second open of the same file as a rival, and this call would wait for itself. The record
    // is read only to confirm that it is still valid after the wait and is then dropped, so the
    // caller has to load it again.
    auto again = get_operation(root, operation_id, identity_key);
    if (!again)
        return std::unexpected(again.error());
    return held;
}

std::expected<ImportOperation, std::string> load_operation(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key)
{
    auto folder = operation_dir(root, operation_id);
    if (!folder)
        return std::unexpected(folder.error());
    auto folder_ok = require_directory(*folder);
    if (!folder_ok)
        return std::unexpected(folder_ok.error());
    // The cap limits the read to 65,536 bytes, so an oversized record is refused before parsing.
    auto bytes = read_regular(*folder / OPERATION_RECORD_FILE, OPERATION_RECORD_CAP);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto operation = parse_operation(*bytes);
    if (!operation)
        return operation;
    // Validation gets the requested id and identity key, not the ones in the record, so that the
    // record is tied to the folder and the identity asked for.
    auto valid = validate_operation(*operation, operation_id, identity_key);
    if (!valid)
        return std::unexpected(valid.error());
    return operation;
}

std::expected<LockedOperation, std::string> lock_and_load_operation(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key)
{
    auto held = lock_root(root);
    if (!held)
        return std::unexpected(held.error());
    auto operation = load_operation(root, operation_id, identity_key);
    if (!operation)
        return std::unexpected(operation.error());
    // Lock and record move out together, which lets the caller change and persist the record
    // before another holder can read it.
    return LockedOperation { std::move(*held), std::move(*operation) };
}

std::expected<ImportOperation, std::string> get_operation(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key)
{
    auto locked = lock_and_load_operation(root, operation_id, identity_key);
    if (!locked)
        return std::unexpected(locked.error());
    // The lock ends with this return, so the result is a snapshot that may already be out of date.
    // Code that means to change the record needs lock_and_load_operation.
    return std::move(locked->operation);
}

std::expected<void, std::string> persist_operation(std::filesystem::path const& root, ImportOperation const& operation)
{
    // The record is checked against its own id and key, so this proves inner consistency only, not
    // that the caller's identity owns it.
    auto valid = validate_operation(operation, operation.operation_id, operation.identity_key);
    if (!valid)
        return valid;
    auto folder = operation_dir(root, operation.operation_id);
    if (!folder)
        return std::unexpected(folder.error());
    return write_json(*folder / OPERATION_RECORD_FILE, operation_interface_json(operation));
}

std::expected<void, std::string> clean_stage(std::filesystem::path const& root, std::string_view operation_id)
{
    auto folder = operation_dir(root, operation_id);
    if (!folder)
        return std::unexpected(folder.error());
    auto const held = hold_folder(*folder);
    if (!held)
        return held_folder_refusal(held.error());
    auto kind = held->entry_info("staging");
    if (!kind)
        return store_error(IMPORT_RECOVERY_REQUIRED);
    // No staging folder counts as success, so the cleanup can be repeated.
    if (kind->kind == file_system::EntryKind::Missing)
        return {};
    if (kind->kind != file_system::EntryKind::Directory)
        return store_error(SYMLINK_FORBIDDEN);
    if (!held->remove_tree("staging"))
        return store_error(STAGE_FAILED);
    return {};
}

std::expected<std::filesystem::path, std::string> source_path(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key)
{
    auto locked = lock_and_load_operation(root, operation_id, identity_key);
    if (!locked)
        return std::unexpected(locked.error());
    auto& operation = locked->operation;
    if (operation.state == STATE_CANCELLED)
        return store_error(CANCELLED);
    auto const source = root / IMPORTS_FOLDER / operation_id / "source.zip";
    // Opened only to check the kind and the size cap, then closed, so that a bad archive is
    // refused even when its digest is already recorded.
    auto opened = open_regular_file(source, SOURCE_ARCHIVE_CAP, Writable::No);
    if (!opened)
        return std::unexpected(opened.error());
    opened->close();
    // Hashing runs under the root lock and may cover up to 104,857,600 bytes, during which other
    // steps wait. It happens only while the record has no digest; later calls skip it.
    if (!operation.archive_sha256) {
        auto recorded = record_source_digest(root, operation, source);
        if (!recorded)
            return std::unexpected(recorded.error());
    }
    return source;
}

} // namespace template_package_broker::import_transaction
