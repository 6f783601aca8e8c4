/*
 * Settles imports that stop short of a commit and marks committed ones as acknowledged. The entry
 * points that take an operation id go through touch_operation, which locks the root, loads the
 * record and rolls it forward; the Touched it returns keeps the lock until the caller is done. A
 * receipt in it means the import stands, so cancelling, failing and rejecting then leave the
 * record alone, while acknowledging requires one. Otherwise the stage is cleaned first and the new
 * state persisted afterwards, so a failed clean-up leaves the earlier state on disk.
 */
#include "template_package_broker/import_transaction/import_settlement.h"

#include "support/strict_json.h"
#include "template_package_broker/import_transaction/import_begin.h"
#include "template_package_broker/import_transaction/import_receipt.h"
#include "template_package_broker/import_transaction/operation_store.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>
#include <array>

namespace template_package_broker::import_transaction {

namespace {

// The codes a failure keeps, so that the interface shows the real reason after a restart; every other text is
// stored as "template.package.stage_failed". The last three are raised by verification too.
constexpr std::array<std::string_view, 36> KEPT_FAILURE_CODES = {
    "template.package.legacy_v1",
    "template.package.invalid_zip",
    "template.package.ref_invalid",
    "template.package.ref_expired",
    "template.package.path_invalid",
    "template.package.stage_failed",
    "template.package.duplicate_path",
    "template.package.file_too_large",
    "template.package.digest_mismatch",
    "template.package.non_regular_file",
    "template.package.manifest_invalid",
    "template.package.install_conflict",
    "template.package.identity_changed",
    "template.package.symlink_forbidden",
    "template.package.maintenance_active",
    "template.package.unsupported_version",
    "template.package.path_depth_exceeded",
    "template.package.file_count_exceeded",
    "template.package.total_size_exceeded",
    "template.package.regenerate_required",
    "template.package.skill_count_exceeded",
    "template.package.connector_verify_failed",
    "template.package.import_identity_changed",
    "template.package.import_baseline_invalid",
    "template.package.compressed_size_exceeded",
    "template.package.import_recovery_required",
    "template.package.compression_ratio_exceeded",
    "template.package.connector_admission_failed",
    "template.package.authoring_recovery_required",
    "template.package.connector_confirmation_failed",
    "template.package.maintenance_recovery_required",
    "template.package.connector_verifier_unavailable",
    "template.package.connector_confirmation_required",
    MANIFEST_SIZE_EXCEEDED,
    METADATA_ENTRY_COUNT_EXCEEDED,
    SKILL_RESOURCES_INVALID,
};
// A JSON error record is at most this long (the skill capacity record's own bound); its `code` is what is kept.
constexpr std::size_t MAX_JSON_ERROR_BYTES = 8'192;
// JSON nested deeper than this fails to parse and is then treated as plain text: the part before
// its first colon, such as {"code", is no kept code, so the generic stage failure is stored.
constexpr std::size_t JSON_ERROR_DEPTH = 4;

std::unexpected<std::string> settle_error(std::string_view code) { return std::unexpected(std::string(code)); }

// The root lock, the record, and its roll-forward, which every step here begins with.
struct Touched {
    // Held as long as the Touched lives. The caller's clean-ups and writes rely on it, so it must
    // not be let go before the record is persisted.
    file_system::FileLock lock;
    ImportOperation operation;
    // Set exactly when the import is committed; operation then has the state "committed" both here
    // and on disk.
    std::optional<ImportReceipt> receipt;
};

std::expected<Touched, std::string> touch_operation(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key)
{
    auto locked = lock_and_load_operation(root, operation_id, identity_key);
    if (!locked)
        return std::unexpected(locked.error());
    auto recovered = recover_receipt(root, locked->operation);
    if (!recovered)
        return std::unexpected(recovered.error());
    // recover_receipt works on locked->operation in place, so what moves out here is the record
    // after the roll-forward.
    return Touched { std::move(locked->lock), std::move(locked->operation), std::move(*recovered) };
}

// Takes the candidate code out of an error text without judging it.
// {"code":"template.package.invalid_zip"} gives the value of its code; an object without a text
// code, broken JSON or a text over the bound falls through to the cut at the first colon.
std::string failure_code_of(std::string_view error)
{
    if (error.size() <= MAX_JSON_ERROR_BYTES && error.starts_with('{')) {
        auto value = strict_json::parse(error, JSON_ERROR_DEPTH);
        if (value && value->is_object()) {
            auto const code = value->find("code");
            if (code != value->end() && code->is_string())
                return code->get<std::string>();
        }
    }
    // Without a colon, find gives npos and substr keeps the whole text, so a bare code comes
    // through unchanged.
    return std::string(error.substr(0, error.find(':')));
}

} // namespace

// "template.package.invalid_zip: bad header" is cut to its code and kept, while "disk full"
// matches nothing and becomes STAGE_FAILED. Whole codes are compared, so a longer text that merely
// starts like a kept code is not kept.
std::string stored_failure_code(std::string_view error)
{
    auto const code = failure_code_of(error);
    if (std::find(KEPT_FAILURE_CODES.begin(), KEPT_FAILURE_CODES.end(), code) != KEPT_FAILURE_CODES.end())
        return code;
    return std::string(STAGE_FAILED);
}

std::expected<ImportOperation, std::string> cancel_import(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key)
{
    auto touched = touch_operation(root, operation_id, identity_key);
    if (!touched)
        return std::unexpected(touched.error());
    // The template is installed, so nothing is cleaned and the committed record is returned. This
    // is a success too, so the caller has to look at the state to learn which way it went.
    if (touched->receipt)
        return std::move(touched->operation);
    // Comes before the state change: if it fails, the record keeps its state and the call can be
    // made again.
    auto cleaned = clean_stage(root, operation_id);
    if (!cleaned)
        return std::unexpected(cleaned.error());
    // The source is released only after this has persisted, so an import whose cancellation failed
    // to be written has not lost its source.
    auto cancelled = finish_cancellation(root, std::move(touched->operation));
    if (!cancelled)
        return cancelled;
    (void)release_source(root, operation_id); // the cancellation is persisted; a source left over is clutter
    return cancelled;
}

// Works on its own copy of the operation, so the caller gets the changed record back only once it
// is persisted.
std::expected<ImportOperation, std::string> finish_cancellation(std::filesystem::path const& root, ImportOperation operation)
{
    operation.state = std::string(STATE_CANCELLED);
    operation.error_code.reset();
    auto persisted = persist_operation(root, operation);
    if (!persisted)
        return std::unexpected(persisted.error());
    return operation;
}

std::expected<void, std::string> record_failure(std::filesystem::path const& root, std::string_view operation_id,
    std::string_view identity_key, std::string_view error)
{
    auto touched = touch_operation(root, operation_id, identity_key);
    if (!touched)
        return std::unexpected(touched.error());
    auto& operation = touched->operation;
    // A success that writes nothing. A "ready" operation leaves before clean_stage is called, so a
    // late failure report does not undo its staging.
    if (touched->receipt || operation.state == STATE_COMMITTED || operation.state == STATE_CANCELLED
        || operation.state == STATE_READY)
        return {};
    auto cleaned = clean_stage(root, operation_id);
    if (!cleaned)
        return cleaned;
    operation.state = std::string(STATE_FAILED);
    // "failed" is not among the states that return early, so a second failure replaces the code of
    // the first.
    operation.error_code = stored_failure_code(error);
    return persist_operation(root, operation);
}

std::expected<bool, std::string> reject_reference_import(std::filesystem::path const& root,
    std::string_view operation_id, std::string_view identity_key, std::string_view error,
    ReferenceErrorTest const& is_reference_error)
{
    // Asked first, so that any other error costs neither the lock nor a read of the record.
    if (!is_reference_error(error))
        return false;
    auto touched = touch_operation(root, operation_id, identity_key);
    if (!touched)
        return std::unexpected(touched.error());
    // Imports that are "staging", "ready" or "cancelled" are not rejected either. The name state
    // refers into touched->operation and must not be read after the move below.
    auto const& state = touched->operation.state;
    if (touched->receipt || (state != STATE_FAILED && state != STATE_PREPARED))
        return false;
    // Unlike in cancel_import, releasing the source is required here and comes before the persist.
    // The first failure ends the call with the record still "prepared" or "failed", so a repeated
    // call passes the state test again.
    for (auto* release : { &clean_stage, &clean_verification, &release_source }) {
        auto released = release(root, operation_id);
        if (!released)
            return std::unexpected(released.error());
    }
    auto cancelled = finish_cancellation(root, std::move(touched->operation));
    if (!cancelled)
        return std::unexpected(cancelled.error());
    return true;
}

std::expected<ImportOperation, std::string> acknowledge_import(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key)
{
    auto touched = touch_operation(root, operation_id, identity_key);
    if (!touched)
        return std::unexpected(touched.error());
    // A committed import whose folder was removed later still has a receipt, built from its
    // record, and can be acknowledged.
    if (!touched->receipt)
        return settle_error(IMPORT_RECOVERY_REQUIRED);
    // A repeated call sets the same flag, persists again and succeeds in the same way.
    touched->operation.acknowledged = true;
    auto persisted = persist_operation(root, touched->operation);
    if (!persisted)
        return std::unexpected(persisted.error());
    return std::move(touched->operation);
}

} // namespace template_package_broker::import_transaction
