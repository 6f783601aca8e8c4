/*
 * Carries out a commit in three stages on one shared Staging value: stage_content fills a fresh
 * staging folder, stage_proofs adds the baseline and the receipt and flushes the tree,
 * install_staged renames the folder into the template root. prepare_staging runs before them and
 * either hands back the receipt of an import already in place or sets up the folder and the state.
 * The ImportOperation loaded with the lock is changed in memory along the way and persisted at
 * each change of state. Errors of the three stages meet in commit_import_with_hook, which records
 * "failed".
 */
#include "template_package_broker/import_transaction/import_commit.h"

#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/import_baseline/import_baseline.h"
#include "template_package_broker/import_transaction/import_source.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/import_transaction/import_begin.h"
#include "template_package_broker/import_transaction/operation_store.h"
#include "template_package_broker/import_transaction/ordinal_reservation.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/installed/portable_content.h"

namespace template_package_broker::import_transaction {

namespace {

std::unexpected<std::string> commit_error(std::string_view code) { return std::unexpected(std::string(code)); }

constexpr char const* STAGING_FOLDER = "staging";

// What the three stages share. It is mostly references into the frame of commit_import_with_hook,
// so it must not outlive that call. The stages take it as const, yet that does not reach through
// the reference `operation`, which they do change. `folder` and `staging` are the same directory,
// once as a path and once held.
struct Staging {
    std::filesystem::path const& root;
    ImportOperation& operation; // updated as the body records its steps
    std::filesystem::path folder;
    // The operation folder and its staging folder, held once staging is made: the files the commit writes itself
    // go by name into them, so a link swapped in for either redirects none of them.
    file_system::HeldFolder const& operation_folder;
    file_system::HeldFolder const& staging;
    std::filesystem::path const& tree;
    PortableTransfer transfer;
    import_baseline::ProvenDigests const& proven;
    IdentityGuard const& assert_current;
    CommitHook const& hook;
};

// Steps 1 to 5 of the body: the portable content, the instance descriptor and the source record.
std::expected<void, std::string> stage_content(Staging const& run)
{
    auto tree_ok = require_directory(run.tree);
    if (!tree_ok)
        return tree_ok;
    auto copied = copy_portable_template_content(run.tree, run.folder, {}, run.transfer);
    if (!copied)
        return copied;
    if (!run.operation.imported_at)
        return commit_error(IMPORT_RECOVERY_REQUIRED);
    // The time comes from the record and not from the clock, so a retry writes the same
    // descriptor.
    LocalTemplateInstanceDescriptor const descriptor { .schema_version = 1,
        .template_instance_id = run.operation.template_instance_id,
        .created_at = *run.operation.imported_at };
    auto written = write_new_at(run.staging, std::string(INSTANCE_DESCRIPTOR_FILE), descriptor.compact_json());
    if (!written)
        return written;
    if (!run.operation.archive_sha256)
        return commit_error(IMPORT_RECOVERY_REQUIRED);
    return record_import_source(run.folder, *run.operation.archive_sha256);
}

// Steps 6 to 12: the baseline and the receipt written, the tree flushed.
std::expected<ImportReceipt, std::string> stage_proofs(Staging const& run)
{
    // Captured once the descriptor and the source record are in place and before the baseline and
    // receipt files are written, so the baseline does not describe those two. A change the hook
    // makes to the folder afterwards is not in the digest either.
    auto captured = import_baseline::capture_baseline(run.folder, run.operation.template_instance_id, &run.proven);
    if (!captured)
        return std::unexpected(captured.error());
    auto hooked = run.hook(HOOK_BEFORE_BASELINE, run.folder);
    if (!hooked)
        return std::unexpected(hooked.error());
    auto baseline_bytes = import_baseline::canonical_bytes(import_baseline::baseline_json(captured->baseline));
    if (!baseline_bytes)
        return std::unexpected(baseline_bytes.error());
    auto written = write_new_at(run.staging, std::string(import_baseline::BASELINE_FILE), *baseline_bytes);
    if (!written)
        return std::unexpected(written.error());
    // Has to come before receipt(), which builds from the operation. The digest is only in memory
    // here and reaches the disk with the "ready" record.
    run.operation.baseline_digest = captured->digest;
    auto built = receipt(run.operation);
    if (!built)
        return built;
    auto receipt_bytes = import_baseline::canonical_bytes(receipt_json(*built));
    if (!receipt_bytes)
        return std::unexpected(receipt_bytes.error());
    written = write_new_at(run.staging, std::string(RECEIPT_FILE), *receipt_bytes);
    if (!written)
        return std::unexpected(written.error());
    // The whole tree is flushed while it still has its staging name; after the rename it is
    // visible as an installed template, and a crash then must not leave half-written files there.
    auto synced = sync_tree_at(run.operation_folder, STAGING_FOLDER);
    if (!synced)
        return std::unexpected(synced.error());
    return built;
}

// Steps 13 to 21: "ready", the rename into the template root, "committed".
std::expected<void, std::string> install_staged(Staging const& run)
{
    // validate_operation accepts "ready" only with archive digest, baseline digest and import
    // time, and the earlier stages have checked or set all three. Written before the rename, it is
    // the state a crash right after the rename leaves behind.
    run.operation.state = std::string(STATE_READY);
    auto persisted = persist_operation(run.root, run.operation);
    if (!persisted)
        return persisted;
    auto hooked = run.hook(HOOK_BEFORE_RENAME, run.folder);
    if (!hooked)
        return hooked;
    // Asked a second time, since the first check was made before staging. Only the rename follows
    // it, so a change of identity during staging ends the commit with nothing installed.
    auto current = run.assert_current();
    if (!current)
        return current;
    auto const installed = run.root / run.operation.template_id;
    auto renamed = rename_no_replace(run.folder, installed);
    if (!renamed)
        return renamed;
    // From here an error no longer undoes the install: it is reported and the record is set to
    // "failed", but the folder stays under its installed name.
    auto root_ok = require_directory(run.root);
    if (!root_ok)
        return root_ok;
    auto folder_ok = require_directory(run.folder.parent_path());
    if (!folder_ok)
        return folder_ok;
    hooked = run.hook(HOOK_AFTER_RENAME, installed);
    if (!hooked)
        return hooked;
    run.operation.state = std::string(STATE_COMMITTED);
    persisted = persist_operation(run.root, run.operation);
    if (!persisted)
        return persisted; // installed all the same: the next touch completes the record from the receipt
    (void)release_source(run.root, run.operation.operation_id); // clutter at worst; the import stands
    return {};
}

std::expected<ImportReceipt, std::string> staging_body(Staging const& run)
{
    auto content = stage_content(run);
    if (!content)
        return std::unexpected(content.error());
    auto proven = stage_proofs(run);
    if (!proven)
        return proven;
    auto installed = install_staged(run);
    if (!installed)
        return std::unexpected(installed.error());
    return proven;
}

// Steps 4 to 10: nothing to do for a committed import; otherwise the ordinal, a clean `staging`, state "staging".
std::expected<std::optional<ImportReceipt>, std::string> prepare_staging(
    CommitRequest const& request, ImportOperation& operation, std::filesystem::path const& staging)
{
    // One return covers two outcomes, an error or a receipt; only an empty optional goes on. It is
    // asked before the cancelled check, so a receipt that is found wins over the recorded state.
    auto recovered = recover_receipt(request.root, operation);
    if (!recovered || *recovered)
        return recovered;
    if (operation.state == STATE_CANCELLED)
        return commit_error(CANCELLED);
    if (!operation.archive_sha256)
        return commit_error(IMPORT_RECOVERY_REQUIRED);
    auto reserved = reserve_ordinal(request.root, operation, request.title, request.time_ms);
    if (!reserved)
        return std::unexpected(reserved.error());
    // Clears what an earlier attempt left, so that the folder made below is a new one and
    // write_new_at meets no old files.
    auto cleaned = clean_stage(request.root, operation.operation_id);
    if (!cleaned)
        return std::unexpected(cleaned.error());
    auto const entry = hold_parent(staging);
    if (!entry || !entry->parent.make_folder(entry->name, IMPORT_FOLDER_MODE))
        return commit_error(STAGE_FAILED);
    operation.state = std::string(STATE_STAGING);
    // A retry after a failure would otherwise carry the old error text into the record of the new
    // attempt.
    operation.error_code.reset();
    auto persisted = persist_operation(request.root, operation);
    if (!persisted)
        return std::unexpected(persisted.error());
    return std::optional<ImportReceipt>();
}

} // namespace

std::expected<ImportReceipt, std::string> commit_import(CommitRequest const& request, IdentityGuard const& assert_current)
{
    CommitHook const no_hook = [](std::string_view, std::filesystem::path const&) -> std::expected<void, std::string> {
        return {};
    };
    return commit_import_with_hook(request, assert_current, no_hook);
}

std::expected<ImportReceipt, std::string> commit_import_with_hook(
    CommitRequest const& request, IdentityGuard const& assert_current, CommitHook const& hook)
{
    // `locked` owns the record that `operation` refers to and keeps the lock, so it has to live
    // until the end of the function.
    auto locked = lock_and_load_operation(request.root, request.operation_id, request.identity_key);
    if (!locked)
        return std::unexpected(locked.error());
    auto& operation = locked->operation;
    auto current = assert_current();
    if (!current)
        return std::unexpected(current.error());
    auto folder = operation_dir(request.root, request.operation_id);
    if (!folder)
        return std::unexpected(folder.error());
    auto const staging = *folder / STAGING_FOLDER;
    auto prepared = prepare_staging(request, operation, staging);
    // Errors up to here return without marking the operation "failed"; that is done only for
    // errors of the block below.
    if (!prepared)
        return std::unexpected(prepared.error());
    if (*prepared)
        return std::move(**prepared);
    // The lambda gives the stages one exit and closes both held folders before clean_stage is
    // called on the staging folder.
    auto committed = [&]() -> std::expected<ImportReceipt, std::string> {
        auto const operation_folder = hold_folder(*folder);
        auto const held = operation_folder ? operation_folder->folder_below(STAGING_FOLDER)
                                           : std::expected<file_system::HeldFolder, SystemError>(
                                               std::unexpected(operation_folder.error()));
        if (!held)
            return commit_error(held.error().error_number == ELOOP ? SYMLINK_FORBIDDEN : STAGE_FAILED);
        Staging const run { request.root, operation, staging, *operation_folder, *held, request.tree,
            request.tree_is_scratch ? PortableTransfer::Move : PortableTransfer::Copy, request.proven_digests, assert_current,
            hook };
        return staging_body(run);
    }();
    if (committed)
        return committed;
    operation.state = std::string(STATE_FAILED);
    operation.error_code = committed.error();
    (void)persist_operation(request.root, operation); // the step's error is the one to report
    (void)clean_stage(request.root, request.operation_id); // a leftover is removed by the next attempt
    return committed;
}

} // namespace template_package_broker::import_transaction
