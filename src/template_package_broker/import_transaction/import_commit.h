// The commit of an import: the verified package tree becomes an installed template folder of the signed-in user
// in one rename that never replaces. Every step is recorded in the operation record first, so a crash anywhere
// either rolls forward by the receipt in the installed folder (recover_receipt) or leaves a record the next
// commit retries from scratch with the same ordinal, title and import time.
// Blocking; the caller's worker. The root lock is held for the whole call. Errors are the broker's texts.
#pragma once

#include "template_package_broker/import_baseline/import_baseline.h"
#include "template_package_broker/import_transaction/import_receipt.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

// Whether the template root and the identity the command captured are still current; its error (for example
// "template.package.identity_changed") ends the commit. The import commands bind it to their context.
using IdentityGuard = std::function<std::expected<void, std::string>()>;

inline constexpr std::string_view HOOK_BEFORE_BASELINE = "before_baseline";
inline constexpr std::string_view HOOK_BEFORE_RENAME = "before_rename";
inline constexpr std::string_view HOOK_AFTER_RENAME = "after_rename";

// Called with a stage name and the staging (or, after the rename, installed) folder; an error ends the commit like
// any step's error. Tests use it to fail or inspect the commit between its steps.
using CommitHook = std::function<std::expected<void, std::string>(std::string_view stage, std::filesystem::path const& folder)>;

struct CommitRequest {
    std::filesystem::path root;
    std::string operation_id;
    std::string identity_key;
    std::filesystem::path tree; // the extracted, verified package
    std::string title;
    std::uint64_t time_ms = 0;
    // The tree is scratch space the caller removes after the commit and extracts afresh for a retry: its files
    // are moved into the staging folder rather than copied.
    bool tree_is_scratch = false;
    // Digests the caller proved for the tree's files since they were written; the baseline takes them instead of
    // reading those files again.
    import_baseline::ProvenDigests proven_digests {};
};

[[nodiscard]] std::expected<ImportReceipt, std::string> commit_import(
    CommitRequest const& request, IdentityGuard const& assert_current);

[[nodiscard]] std::expected<ImportReceipt, std::string> commit_import_with_hook(
    CommitRequest const& request, IdentityGuard const& assert_current, CommitHook const& hook);

} // namespace template_package_broker::import_transaction
