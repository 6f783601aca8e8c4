/*
 * Builds the receipt an operation record promises, writes and reads receipts as JSON, and settles
 * from the installed folder whether an import took place. Control runs from completed_receipt,
 * which locks and loads the record, through recover_receipt, which looks at the template's folder,
 * to recover_from_folder, which compares the stored receipt with the promised one and proves the
 * baseline. Only after both checks is the operation turned to "committed", first on disk and then
 * in the caller's memory. A success with an empty optional means not imported; an error means the
 * question stayed open or the folder conflicts with the record.
 */
#include "template_package_broker/import_transaction/import_receipt.h"

#include "support/strict_json.h"
#include "template_package_broker/import_baseline/import_baseline.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/import_transaction/import_begin.h"
#include "template_package_broker/import_transaction/operation_store.h"
#include "template_package_broker/foundation/package_errors.h"

#include <array>

namespace template_package_broker::import_transaction {

namespace {

// The order matters: parse_receipt also accepts a bare array, whose values are matched to these
// names by position, so this list has to stay in step with receipt_json.
constexpr std::array<std::string_view, 6> RECEIPT_FIELDS
    = { "operationId", "templateId", "templateInstanceId", "importedAt", "importOrdinal", "baselineDigest" };
// A receipt is one flat record.
constexpr std::size_t RECEIPT_JSON_DEPTH = 1;

std::unexpected<std::string> receipt_error(std::string_view code) { return std::unexpected(std::string(code)); }

// Steps 5 to 13, once the installed folder is known to be a real directory.
std::expected<std::optional<ImportReceipt>, std::string> recover_from_folder(
    std::filesystem::path const& root, ImportOperation& operation, std::filesystem::path const& installed)
{
    auto bytes = read_regular(installed / RECEIPT_FILE, RECEIPT_CAP);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto stored = parse_receipt(*bytes);
    if (!stored)
        return receipt_error(IMPORT_RECOVERY_REQUIRED);
    // The record must already carry its time, ordinal and digest, whatever its state; without them
    // the result is the recovery error from receipt() and not a conflict.
    auto expected = receipt(operation);
    if (!expected)
        return std::unexpected(expected.error());
    // All six fields count: the same operation id with ordinal 8 where the record says 7 is a
    // conflict. A cancelled operation conflicts even with an equal receipt, so a cancellation is
    // never turned back into a commit here.
    if (*stored != *expected || operation.state == STATE_CANCELLED)
        return receipt_error(INSTALL_CONFLICT);
    // An equal receipt only ties the folder to this operation. The baseline has to be proven
    // before the record is touched, because "committed" is written on the strength of it.
    auto proven
        = import_baseline::verify_baseline(installed, stored->template_instance_id, stored->baseline_digest);
    if (!proven)
        return std::unexpected(proven.error());
    // The change is made on a copy, so a failed persist leaves the caller's operation as it was
    // loaded. A record that says "failed" with an error code comes out "committed" without one; a
    // record already committed is not written again.
    if (operation.state != STATE_COMMITTED) {
        ImportOperation committed = operation;
        committed.state = std::string(STATE_COMMITTED);
        committed.error_code.reset();
        auto persisted = persist_operation(root, committed);
        if (!persisted)
            return std::unexpected(persisted.error());
        operation = std::move(committed);
    }
    (void)release_source(root, operation.operation_id); // a source that stays is only clutter; the import stands
    return std::optional<ImportReceipt>(std::move(*stored));
}

} // namespace

OrderedJson receipt_json(ImportReceipt const& receipt)
{
    return OrderedJson {
        { "operationId", receipt.operation_id },
        { "templateId", receipt.template_id },
        { "templateInstanceId", receipt.template_instance_id },
        { "importedAt", receipt.imported_at },
        { "importOrdinal", receipt.import_ordinal },
        { "baselineDigest", receipt.baseline_digest },
    };
}

std::expected<ImportReceipt, std::string> parse_receipt(std::string_view bytes)
{
    auto value = strict_json::parse(bytes, RECEIPT_JSON_DEPTH);
    if (!value)
        return std::unexpected(std::string(strict_json::describe(value.error())));
    auto record = strict_json::Record::open(*value, RECEIPT_FIELDS, strict_json::RecordShape::ObjectOrArray);
    if (!record)
        return std::unexpected(record.error());
    // All six are read before one joint test, so the message does not tell which field was at
    // fault.
    auto operation_id = strict_json::required_field(*record, "operationId", strict_json::read_text);
    auto template_id = strict_json::required_field(*record, "templateId", strict_json::read_text);
    auto instance_id = strict_json::required_field(*record, "templateInstanceId", strict_json::read_text);
    auto imported_at = strict_json::required_field(*record, "importedAt", strict_json::read_u64);
    auto ordinal = strict_json::required_field(*record, "importOrdinal", strict_json::read_u64);
    auto digest = strict_json::required_field(*record, "baselineDigest", strict_json::read_text);
    if (!operation_id || !template_id || !instance_id || !imported_at || !ordinal || !digest)
        return std::unexpected(std::string("a receipt field is missing or has the wrong type"));
    return ImportReceipt { .operation_id = std::move(*operation_id),
        .template_id = std::move(*template_id),
        .template_instance_id = std::move(*instance_id),
        .imported_at = *imported_at,
        .import_ordinal = *ordinal,
        .baseline_digest = std::move(*digest) };
}

std::expected<ImportReceipt, std::string> receipt(ImportOperation const& operation)
{
    // The test asks for presence, not for value: a missing ordinal is an error, while a stored
    // ordinal of 0 passes.
    if (!operation.imported_at || !operation.import_ordinal || !operation.baseline_digest)
        return receipt_error(IMPORT_RECOVERY_REQUIRED);
    return ImportReceipt { .operation_id = operation.operation_id,
        .template_id = operation.template_id,
        .template_instance_id = operation.template_instance_id,
        .imported_at = *operation.imported_at,
        .import_ordinal = *operation.import_ordinal,
        .baseline_digest = *operation.baseline_digest };
}

std::expected<std::optional<ImportReceipt>, std::string> recover_receipt(
    std::filesystem::path const& root, ImportOperation& operation)
{
    auto const installed = root / operation.template_id;
    auto kind = file_system::entry_kind(installed);
    // A failed look-up must not count as Missing, or an installed import could be reported as not
    // imported.
    if (!kind)
        return receipt_error(IMPORT_RECOVERY_REQUIRED);
    // Without a folder the state decides. A committed record still yields its receipt, built from
    // the record because there is no file to read, and nothing is persisted since the record does
    // not change.
    if (*kind == file_system::EntryKind::Missing) {
        if (operation.state != STATE_COMMITTED)
            return std::optional<ImportReceipt>();
        // The import was committed and the user has since removed or moved the template.
        (void)release_source(root, operation.operation_id); // best effort, as after every commit
        auto built = receipt(operation);
        if (!built)
            return std::unexpected(built.error());
        return std::optional<ImportReceipt>(std::move(*built));
    }
    // An entry that exists but is no directory ends the call before anything below it is opened.
    auto folder_ok = require_directory(installed);
    if (!folder_ok)
        return std::unexpected(folder_ok.error());
    return recover_from_folder(root, operation, installed);
}

std::expected<std::optional<ImportReceipt>, std::string> completed_receipt(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key)
{
    auto locked = lock_and_load_operation(root, operation_id, identity_key);
    if (!locked)
        return std::unexpected(locked.error());
    // The variable locked lives until the return, so the root lock also covers the recovery and
    // its writes.
    return recover_receipt(root, locked->operation);
}

} // namespace template_package_broker::import_transaction
