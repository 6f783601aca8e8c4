// Ending an import that will not be committed, recording why an attempt failed, and marking a committed import as
// seen. Each first rolls the operation forward by its receipt (recover_receipt), so an operation whose template is
// in fact installed is never cancelled or marked failed: it becomes "committed" instead.
// Blocking; the caller's worker. Every function but finish_cancellation takes the root lock for its whole run.
// Errors are the broker's texts and leave the record as it was at the failing step.
#pragma once

#include "template_package_broker/import_transaction/import_operation.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

// Whether an error text is a skill-reference diagnostic; the skill subsystem binds it.
using ReferenceErrorTest = std::function<bool(std::string_view error)>;

// The record after the call: "cancelled" with its source, staging and verification gone, or "committed" when the
// template turned out to be installed.
[[nodiscard]] std::expected<ImportOperation, std::string> cancel_import(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key);

// State "cancelled" without `errorCode`, persisted; the caller holds the root lock.
[[nodiscard]] std::expected<ImportOperation, std::string> finish_cancellation(
    std::filesystem::path const& root, ImportOperation operation);

// The code an error text is stored as: its part before the first ":" when that is one of the kept codes, else
// "template.package.stage_failed". A JSON error object is stored by its `code` the same way.
[[nodiscard]] std::string stored_failure_code(std::string_view error);

// Records the failed attempt as "failed" with its stored code; a committed, cancelled or "ready" operation is left
// as it is.
[[nodiscard]] std::expected<void, std::string> record_failure(std::filesystem::path const& root,
    std::string_view operation_id, std::string_view identity_key, std::string_view error);

// True when the error is a skill-reference diagnostic and the "prepared" or "failed" import was cancelled for it.
[[nodiscard]] std::expected<bool, std::string> reject_reference_import(std::filesystem::path const& root,
    std::string_view operation_id, std::string_view identity_key, std::string_view error,
    ReferenceErrorTest const& is_reference_error);

// Sets `acknowledged` on a committed import; "template.package.import_recovery_required" for any other.
[[nodiscard]] std::expected<ImportOperation, std::string> acknowledge_import(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key);

} // namespace template_package_broker::import_transaction
