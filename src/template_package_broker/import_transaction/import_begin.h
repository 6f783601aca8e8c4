// Opening an import and releasing what it keeps beside its record: begin_import gives the import its identifiers,
// writes the first record and copies the picked package file into the operation folder as `source.zip`, hashing
// it on the way; release_source removes the copy, clean_verification and clear_verification the folder the
// commit extracts into for verification. Blocking; the caller's worker. Errors are the broker's texts.
#pragma once

#include "template_package_broker/import_transaction/import_operation.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

// The new record in state "prepared" with `archiveSha256` set. Holds the root lock for the whole copy. A failure
// before `source.zip` is in place removes the operation folder again; one after it records the failure.
[[nodiscard]] std::expected<ImportOperation, std::string> begin_import(std::filesystem::path const& root,
    std::string_view identity_key, std::filesystem::path const& package_path, std::uint64_t created_at_ms);

// A "prepared" operation without `source.zip` seen under the root lock is a begin cut short during its copy (a
// live begin holds the lock until the copy is in place): nothing can commit it, so it is recorded "failed" with the
// copy's error text and its partial copy goes. True when `operation` was such a one (and is now the failed
// record); the caller holds the root lock. One with `source.zip` but without `archiveSha256` was cut short while
// rewriting its record after the copy: the copy is whole, so its digest is recorded now, as a commit would, and
// that write removes the record's temporary the killed one left (true then too).
[[nodiscard]] std::expected<bool, std::string> settle_interrupted_begin(
    std::filesystem::path const& root, ImportOperation& operation);

// Removes `source.zip`, `source.partial` and the `verification` folder; the caller holds the root lock.
[[nodiscard]] std::expected<void, std::string> release_source(
    std::filesystem::path const& root, std::string_view operation_id);
// Removes the `verification` folder; the caller holds the root lock.
[[nodiscard]] std::expected<void, std::string> clean_verification(
    std::filesystem::path const& root, std::string_view operation_id);
// clean_verification of the caller's own operation, under the root lock.
[[nodiscard]] std::expected<void, std::string> clear_verification(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key);

} // namespace template_package_broker::import_transaction
