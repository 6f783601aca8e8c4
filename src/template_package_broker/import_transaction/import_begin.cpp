/*
 * Creates the files of a new import and takes them away again. begin_import works in a fixed order
 * under the root lock: operation folder, first record, copy to `source.partial`, rename to
 * `source.zip`, second record with the digest. What lies on disk therefore tells how far a killed
 * begin came, and settle_interrupted_begin reads those traces to complete the record or mark it
 * failed. release_source, clean_verification and settle_interrupted_begin take no lock themselves
 * and rely on the caller's; clear_verification takes it.
 */
#include "template_package_broker/import_transaction/import_begin.h"

#include "support/sha256.h"
#include "support/system_error.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/import_transaction/operation_store.h"

#include <array>
#include <cerrno>

namespace template_package_broker::import_transaction {

namespace {

constexpr std::size_t SOURCE_COPY_CHUNK_BYTES = 65'536;

std::unexpected<std::string> begin_error(std::string_view code) { return std::unexpected(std::string(code)); }

// A step of the copy that failed for want of space says so after its code (stage_failed_text).
std::unexpected<std::string> copy_error(SystemError const& error)
{
    return std::unexpected(stage_failed_text(error.error_number));
}

ImportOperation prepared_operation(std::string const& id, std::string_view identity_key, std::uint64_t created_at_ms)
{
    // The part after `import_` is shared by the three identifiers: `import_ab12` would give
    // `template-ab12` and `tinst_ab12`. validate_operation derives them again from the operation
    // id and refuses a record where they differ, so both places have to change together.
    auto const digits = id.substr(std::string_view("import_").size());
    ImportOperation operation;
    operation.operation_id = id;
    operation.template_id = "template-" + digits;
    operation.template_instance_id = "tinst_" + digits;
    operation.identity_key = std::string(identity_key);
    operation.state = std::string(STATE_PREPARED);
    operation.created_at = created_at_ms;
    return operation;
}

// Steps 8 to 11: the picked file copied to `source.partial` and flushed; the result is the copy's bare digest.
std::expected<std::string, std::string> copy_source(std::filesystem::path const& package_path,
    file_system::HeldFolder const& folder, std::string const& partial)
{
    // NB: The picked file's own folder is opened once as its path says (the user chose it); the file itself is
    // opened there by name without following a link.
    auto source = open_regular_file(package_path, SOURCE_ARCHIVE_CAP, Writable::No);
    if (!source)
        return std::unexpected(source.error());
    auto copy = folder.create_file(partial, IMPORT_FILE_MODE);
    if (!copy)
        return copy_error(copy.error());
    std::array<char, SOURCE_COPY_CHUNK_BYTES> buffer {};
    sha256::Sha256 digest;
    std::uint64_t total = 0;
    for (;;) {
        auto got = file_system::read_some(*source, buffer);
        if (!got)
            return begin_error(STAGE_FAILED);
        if (*got == 0)
            break;
        total += *got;
        // Counted on the bytes really read, so a file that grows while it is copied is stopped
        // too. A total of exactly the cap passes; one byte more ends the copy before that chunk is
        // written.
        if (total > SOURCE_ARCHIVE_CAP)
            return begin_error(COMPRESSED_SIZE_EXCEEDED);
        std::string_view const chunk(buffer.data(), *got);
        if (auto written = file_system::write_all(*copy, chunk); !written)
            return copy_error(written.error());
        // Hashes the same buffer that was just written, so the digest describes the copy even if
        // the picked file changes afterwards.
        digest.update(chunk);
    }
    // Flushed before place_source renames the file: the name `source.zip` stands for a whole copy,
    // and record_missing_digest hashes what bears that name.
    if (auto synced = file_system::sync_file(*copy); !synced)
        return copy_error(synced.error());
    return digest.finish_hex();
}

// Steps 6 to 12, after the folder exists: everything whose failure removes the folder again.
std::expected<std::string, std::string> place_source(std::filesystem::path const& root, ImportOperation const& operation,
    file_system::HeldFolder const& folder, std::filesystem::path const& package_path)
{
    auto imports_ok = require_directory(root / IMPORTS_FOLDER);
    if (!imports_ok)
        return std::unexpected(imports_ok.error());
    // The record goes in before the first byte of the copy. A kill during the copy then leaves a
    // "prepared" operation for settle_interrupted_begin, while a folder without a record is left
    // to the sweep of the next begin_import.
    auto persisted = persist_operation(root, operation);
    if (!persisted)
        return std::unexpected(persisted.error());
    auto digest = copy_source(package_path, folder, "source.partial");
    if (!digest)
        return digest;
    // Being the last step that can fail, the rename lets begin_import answer every error of this
    // function by removing the whole folder.
    auto renamed = rename_no_replace_at(folder, "source.partial", folder, "source.zip");
    if (!renamed)
        return std::unexpected(renamed.error());
    return digest;
}

// Deletes one file through its held parent folder. A missing file counts as done, which lets
// release_source run again after it was cut short; a directory or a link under the name is refused
// and left where it is.
std::expected<void, std::string> remove_release_file(std::filesystem::path const& path)
{
    auto entry = hold_parent(path);
    if (!entry)
        return begin_error(entry.error().error_number == ELOOP ? SYMLINK_FORBIDDEN : IMPORT_RECOVERY_REQUIRED);
    auto kind = entry->parent.entry_info(entry->name);
    if (!kind)
        return begin_error(IMPORT_RECOVERY_REQUIRED);
    if (kind->kind == file_system::EntryKind::Missing)
        return {};
    if (kind->kind == file_system::EntryKind::Directory || kind->kind == file_system::EntryKind::Link)
        return begin_error(SYMLINK_FORBIDDEN);
    if (!entry->parent.remove_file(entry->name))
        return begin_error(STAGE_FAILED);
    return {};
}

// A begin killed before its second record keeps its whole copy in `source.zip`; the record takes its digest.
std::expected<bool, std::string> record_missing_digest(
    std::filesystem::path const& root, ImportOperation& operation, std::filesystem::path const& source)
{
    if (operation.archive_sha256)
        return false;
    auto hashed = hash_regular(source, SOURCE_ARCHIVE_CAP);
    if (!hashed)
        return std::unexpected(hashed.error());
    // The digest is set on a copy and handed to the caller only after the write, so a failed
    // persist leaves `operation` as it was.
    auto completed = operation;
    // The digest from hash_regular starts with `sha256:`, the record keeps bare hex: dropping
    // those 7 characters leaves the 64 that validate_operation asks for.
    completed.archive_sha256 = hashed->digest.substr(std::string_view("sha256:").size());
    if (auto persisted = persist_operation(root, completed); !persisted)
        return std::unexpected(persisted.error());
    operation = std::move(completed);
    return true;
}

} // namespace

std::expected<ImportOperation, std::string> begin_import(std::filesystem::path const& root,
    std::string_view identity_key, std::filesystem::path const& package_path, std::uint64_t created_at_ms)
{
    if (identity_key.empty() || identity_key.size() > MAX_IDENTITY_KEY_BYTES)
        return begin_error(IMPORT_IDENTITY_CHANGED);
    // Kept in a local until the function returns, so the sweep, the copy and both record writes
    // happen under one hold of the lock. Without it the sweep below could remove the folder of
    // another begin that has not written its first record yet.
    auto held = lock_root(root);
    if (!held)
        return std::unexpected(held.error());
    // Folders of begins killed before their first record: nothing else would ever remove them.
    (void)for_each_import_name(root, [&](std::string const& name) { (void)remove_unrecorded_operation(root, name); });
    auto const id = opaque_ref("import");
    if (!is_operation_id(id))
        return begin_error(IMPORT_RECOVERY_REQUIRED);
    auto folder = operation_dir(root, id);
    if (!folder)
        return std::unexpected(folder.error());
    auto imports = hold_folder(root / IMPORTS_FOLDER);
    auto made = imports ? imports->make_folder(id, IMPORT_FOLDER_MODE)
                        : std::expected<file_system::HeldFolder, SystemError>(std::unexpected(imports.error()));
    // Syncing the parent makes the new folder's entry durable before a record is written for it.
    if (!made || !imports->sync())
        return begin_error(STAGE_FAILED);
    auto operation = prepared_operation(id, identity_key, created_at_ms);
    auto digest = place_source(root, operation, *made, package_path);
    if (!digest) {
        (void)imports->remove_tree(id); // a folder that stays is a "prepared" import without a source
        (void)require_directory(root / IMPORTS_FOLDER); // checked again, as the steps before it did; result unused
        return std::unexpected(digest.error());
    }
    // From here `source.zip` is in place, so errors no longer remove the folder; they are written
    // into the record instead.
    operation.archive_sha256 = std::move(*digest);
    auto recorded = [&]() -> std::expected<void, std::string> {
        auto folder_ok = require_directory_at(*imports, id);
        if (!folder_ok)
            return folder_ok;
        return persist_operation(root, operation);
    }();
    if (!recorded) {
        auto failed = operation;
        failed.state = std::string(STATE_FAILED);
        failed.error_code = recorded.error();
        (void)persist_operation(root, failed); // the first error is the one to report
        return std::unexpected(recorded.error());
    }
    return operation;
}

std::expected<bool, std::string> settle_interrupted_begin(std::filesystem::path const& root, ImportOperation& operation)
{
    // Only "prepared" can mean a begin cut short; an operation in another state is left alone, and
    // false tells the caller that nothing changed.
    if (operation.state != STATE_PREPARED)
        return false;
    auto folder = operation_dir(root, operation.operation_id);
    if (!folder)
        return std::unexpected(folder.error());
    auto const held = hold_folder(*folder);
    bool const no_folder = !held && (held.error().error_number == ENOENT || held.error().error_number == ENOTDIR);
    if (!held && !no_folder)
        return begin_error(held.error().error_number == ELOOP ? SYMLINK_FORBIDDEN : IMPORT_RECOVERY_REQUIRED);
    // Without its folder the operation has no copy either: it is settled as a begin killed before the copy.
    auto const source = no_folder ? file_system::EntryInfo {} : held->entry_info("source.zip");
    // An entry that can't be examined is an error and not a missing one, because missing leads to
    // deletion and a "failed" record below.
    if (!source)
        return begin_error(IMPORT_RECOVERY_REQUIRED);
    if (source->kind != file_system::EntryKind::Missing)
        return record_missing_digest(root, operation, *folder / "source.zip");
    // The copy goes first: a crash before the record changes leaves a "prepared" operation to settle again.
    if (auto released = release_source(root, operation.operation_id); !released)
        return std::unexpected(released.error());
    auto failed = operation;
    failed.state = std::string(STATE_FAILED);
    failed.error_code = std::string(STAGE_FAILED);
    if (auto persisted = persist_operation(root, failed); !persisted)
        return std::unexpected(persisted.error());
    operation = std::move(failed);
    return true;
}

// Stops at the first step that fails and reports it; since missing entries count as removed, a
// later call can go on where this one ended. The operation folder itself stays.
std::expected<void, std::string> release_source(std::filesystem::path const& root, std::string_view operation_id)
{
    auto folder = operation_dir(root, operation_id);
    if (!folder)
        return std::unexpected(folder.error());
    auto folder_ok = require_directory(*folder);
    if (!folder_ok)
        return folder_ok;
    for (auto const* name : { "source.zip", "source.partial" }) {
        auto removed = remove_release_file(*folder / name);
        if (!removed)
            return removed;
    }
    auto cleaned = clean_verification(root, operation_id);
    if (!cleaned)
        return cleaned;
    return require_directory(*folder);
}

// Works by name below the held operation folder. No `verification` entry is success, and something
// other than a directory there is refused rather than deleted.
std::expected<void, std::string> clean_verification(std::filesystem::path const& root, std::string_view operation_id)
{
    auto folder = operation_dir(root, operation_id);
    if (!folder)
        return std::unexpected(folder.error());
    auto const held = hold_folder(*folder);
    if (!held)
        return held_folder_refusal(held.error());
    auto kind = held->entry_info("verification");
    if (!kind)
        return begin_error(IMPORT_RECOVERY_REQUIRED);
    if (kind->kind == file_system::EntryKind::Missing)
        return {};
    if (kind->kind != file_system::EntryKind::Directory)
        return begin_error(SYMLINK_FORBIDDEN);
    if (!held->remove_tree("verification"))
        return begin_error(STAGE_FAILED);
    return {};
}

std::expected<void, std::string> clear_verification(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key)
{
    auto held = lock_root(root);
    if (!held)
        return std::unexpected(held.error());
    // The loaded record isn't used further: loading it with the caller's key is the check that has
    // to pass before anything is deleted.
    auto loaded = load_operation(root, operation_id, identity_key);
    if (!loaded)
        return std::unexpected(loaded.error());
    return clean_verification(root, operation_id);
}

} // namespace template_package_broker::import_transaction
