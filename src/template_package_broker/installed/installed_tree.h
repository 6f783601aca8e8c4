// One fingerprint of a whole installed template folder (the installed tree digest), the baseline an install takes
// of the tree the user was shown before it replaces it, and the proof kept in the maintenance marker that lets a
// retry after a crash tell whether the old or the new tree ended up installed.
// The digest is the package digest over every file of the folder (instance descriptor, local metadata, import
// records and a top-level manifest.json included; modification times not), so an unchanged installed tree keeps
// its fingerprint. Links anywhere are refused, never followed.
// Blocking file work on the caller's worker, honouring its cancellation scope. Nothing here writes, except
// recover_proven_install through recover_install_transaction. Errors are single codes (package_errors.h).
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace template_package_broker {

inline constexpr std::uint64_t MAX_INSTALLED_TREE_FILES = 10'002;
inline constexpr std::uint64_t MAX_INSTALLED_TREE_BYTES = 314'572'800;

// The digest text of the folder's files, or "template.package.authoring_recovery_required", the file walk's errors
// ("template.package.symlink_forbidden", "template.package.file_too_large", path errors, cancellation),
// "template.package.install_conflict" (an unreadable top-level manifest.json), "template.package.total_size_exceeded"
// (more than 10,002 files or 300 MiB, the three import records not counted).
[[nodiscard]] std::expected<std::string, std::string> installed_tree_digest(std::filesystem::path const& template_dir);

// All three present when an existing template is replaced, none for a first install.
struct InstallBaseline {
    std::optional<std::uint64_t> checked_file_modified_ms;
    std::optional<std::string> tree_digest;
    std::optional<std::string> checked_file_name; // "TEMPLATE.md" or "WORKFLOW.md"

    bool operator==(InstallBaseline const&) const = default;
};

// A file of the shown template and the 64 hexadecimal digits of its SHA-256 (no "sha256:" prefix).
struct ExpectedInstallFile {
    std::filesystem::path path;
    std::string sha256;
};

// The baseline of the template folder, checked against what the interface showed: the existing TEMPLATE.md or
// WORKFLOW.md, its content and modification time, and the digests of other shown files. Without an existing file
// the folder must be absent and nothing may be expected. Errors: "template.package.authoring_recovery_required",
// "template.package.install_conflict", "template.package.path_invalid", and the digest's errors.
[[nodiscard]] std::expected<InstallBaseline, std::string> capture_install_baseline(
    std::filesystem::path const& template_dir, std::optional<std::filesystem::path> const& existing_file,
    std::optional<std::string> const& expected_content, std::span<ExpectedInstallFile const> expected_files,
    std::optional<std::uint64_t> expected_modified_at);

// Nothing expected passes; otherwise the expectation must be a digest text equal to the baseline's tree digest
// ("template.package.install_conflict" for anything else, a first install included).
[[nodiscard]] std::expected<void, std::string> check_expected_install_tree(
    InstallBaseline const& baseline, std::optional<std::string> const& expected_tree_digest);

// Kept under the marker's `installProof` while a replacement may be under way.
struct InstallRecoveryProof {
    std::optional<std::string> previous_tree_digest; // none for a first install
    std::string staged_tree_digest;

    bool operator==(InstallRecoveryProof const&) const = default;
};

// {"previousTreeDigest": digest or null, "stagedTreeDigest": digest}, in that order.
[[nodiscard]] OrderedJson install_recovery_proof_json(InstallRecoveryProof const& proof);
// Only the two keys; `stagedTreeDigest` a string, `previousTreeDigest` a string, null or absent.
// "template.package.maintenance_recovery_required" otherwise.
[[nodiscard]] std::expected<InstallRecoveryProof, std::string> read_install_recovery_proof(Json const& value);

inline constexpr std::string_view INSTALL_PHASE_SETTLED = "settled";
inline constexpr std::string_view INSTALL_PHASE_ACTIVE = "active";

// Recovers the folder's install journal, then tells from the tree found which phase the maintenance is in:
// "settled" (the staged tree is installed) or "active" (the old tree is still there, or a first install never
// landed, or a reinstall died before its journal, which its unjournaled staged tree proves: the live tree, edits
// and all, stays). "template.package.maintenance_recovery_required" for a malformed proof (before anything is
// touched) or a tree that is neither; recovery's and the digest's errors otherwise.
[[nodiscard]] std::expected<std::string, std::string> recover_proven_install(
    std::filesystem::path const& template_dir, InstallRecoveryProof const& proof);

} // namespace template_package_broker
