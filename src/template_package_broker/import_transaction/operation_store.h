// The import area `.imports` of a template root and the storage side of the import transaction: the operation
// folders and their `operation.json` records, the replacing write behind every record, and the two lock files
// (`.imports/.lock` for the whole area, `.preparation.lock` per operation). Exclusion between threads and
// processes rests on those locks alone (flock, advisory: a program that does not take them is not stopped);
// waiting for a lock has no time-out. Blocking; the caller's worker. Errors are the broker's texts.
#pragma once

#include "file_system/file_system.h"
#include "support/json.h"
#include "template_package_broker/import_transaction/import_operation.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

inline constexpr std::string_view IMPORTS_FOLDER = ".imports";
inline constexpr std::uint64_t OPERATION_RECORD_CAP = 65'536;
inline constexpr std::uint64_t SOURCE_ARCHIVE_CAP = 104'857'600;

// `.imports` in the root, then the id; "template.package.path_invalid" for an id not of the operation id form.
[[nodiscard]] std::expected<std::filesystem::path, std::string> operation_dir(
    std::filesystem::path const& root, std::string_view operation_id);

// Replaces the file with the value's canonical bytes through a flushed temporary sibling
// (".write_<32 hex>.partial") renamed over it, so a crash leaves the old file or the new one. Orphaned
// temporaries of earlier, crashed writes in the folder are removed first (the caller holds the root lock, so none
// of them is live).
[[nodiscard]] std::expected<void, std::string> write_json(std::filesystem::path const& path, Json const& value);
[[nodiscard]] std::expected<void, std::string> write_json(std::filesystem::path const& path, OrderedJson const& value);

// The root lock, held until the returned lock goes; creates `.imports` (one level) and `.imports/.lock`.
[[nodiscard]] std::expected<file_system::FileLock, std::string> lock_root(std::filesystem::path const& root);
// The operation's preparation lock. The root lock is let go before the wait, so a long commit never blocks the
// other steps; the record is checked again once the lock is taken.
[[nodiscard]] std::expected<file_system::FileLock, std::string> lock_preparation(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key);

// Calls `visit` with each name in `.imports` ("." and ".." left out), reading one entry at a time, so a folder
// of any size costs no memory. "template.package.import_recovery_required" when it cannot be read.
[[nodiscard]] std::expected<void, std::string> for_each_import_name(
    std::filesystem::path const& root, std::function<void(std::string const&)> const& visit);
// Removes the operation folder `name` when it is a real folder without `operation.json`: a begin that was killed
// before its first record. Such a folder lists nowhere and can be neither committed nor cancelled. True when it
// was removed. The caller holds the root lock, so no live begin owns the folder.
bool remove_unrecorded_operation(std::filesystem::path const& root, std::string const& name);

// The validated record; the caller holds the root lock.
[[nodiscard]] std::expected<ImportOperation, std::string> load_operation(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key);
// The root lock and the validated record read under it; the lock is held as long as the value lives.
struct LockedOperation {
    file_system::FileLock lock;
    ImportOperation operation;
};
[[nodiscard]] std::expected<LockedOperation, std::string> lock_and_load_operation(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key);
// load_operation under the root lock.
[[nodiscard]] std::expected<ImportOperation, std::string> get_operation(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key);
// Writes a consistent record over `operation.json`; the caller holds the root lock.
[[nodiscard]] std::expected<void, std::string> persist_operation(
    std::filesystem::path const& root, ImportOperation const& operation);
// Removes the operation's `staging` folder; the caller holds the root lock.
[[nodiscard]] std::expected<void, std::string> clean_stage(std::filesystem::path const& root, std::string_view operation_id);
// The operation's `source.zip`, recording its digest first when a crash left it unrecorded. Takes the root lock.
[[nodiscard]] std::expected<std::filesystem::path, std::string> source_path(
    std::filesystem::path const& root, std::string_view operation_id, std::string_view identity_key);

} // namespace template_package_broker::import_transaction
