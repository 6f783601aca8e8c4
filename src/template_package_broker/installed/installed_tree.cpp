/*
 * Measures an installed template folder by one digest, compares it with what a caller expects, and
 * uses that digest to settle an interrupted install. The digest covers the collected files plus
 * the top-level manifest, sorted by path. An install first captures a baseline, which ties the
 * shown file, its time and the whole tree together, and can then hold that baseline against an
 * expected digest. After an interruption, the recorded proof is read back, the journal recovery
 * runs first, and only then is the folder digested and matched against the proof. No state is kept
 * between calls.
 */
#include "template_package_broker/installed/installed_tree.h"

#include "file_system/file_system.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/installed/install_journal.h"
#include "template_package_broker/package/neighbours.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_files.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/foundation/regular_file_reads.h"

#include <algorithm>
#include <array>
#include <utility>

namespace template_package_broker {

// The import records at the root count toward the digest but not toward the limits.
static constexpr std::array<std::string_view, 3> INSTALLED_TREE_IMPORT_RECORDS = { "template-import-source.json",
    "template-import-receipt.json", ".template-import-baseline.json" };

// Appends the manifest to the files already collected. A folder without one is accepted and simply
// adds no entry, while a failed look or a failed hash is a conflict.
static std::expected<void, std::string> add_top_level_manifest(
    std::filesystem::path const& template_dir, std::vector<TemplatePackageFile>& files)
{
    auto const path = template_dir / PACKAGE_MANIFEST_NAME;
    auto kind = file_system::entry_kind(path);
    if (!kind)
        return package_error(INSTALL_CONFLICT);
    if (*kind == file_system::EntryKind::Missing)
        return {};
    auto hashed = hash_regular(path, MAX_INSTALLED_TREE_BYTES);
    if (!hashed)
        return package_error(INSTALL_CONFLICT);
    files.push_back({ .path = std::string(PACKAGE_MANIFEST_NAME), .size = hashed->bytes, .sha256 = hashed->digest });
    return {};
}

// Both limits are inclusive: exactly MAX_INSTALLED_TREE_FILES files pass and one more fails. An
// import record is skipped only when its whole path matches, so
// "docs/template-import-receipt.json" still counts.
static bool within_installed_tree_limits(std::vector<TemplatePackageFile> const& files)
{
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    for (auto const& file : files) {
        if (std::find(INSTALLED_TREE_IMPORT_RECORDS.begin(), INSTALLED_TREE_IMPORT_RECORDS.end(), file.path)
            != INSTALLED_TREE_IMPORT_RECORDS.end())
            continue;
        ++count;
        bytes += file.size;
        if (count > MAX_INSTALLED_TREE_FILES || bytes > MAX_INSTALLED_TREE_BYTES)
            return false;
    }
    return true;
}

std::expected<std::string, std::string> installed_tree_digest(std::filesystem::path const& template_dir)
{
    if (auto open = ensure_no_authoring_transaction(template_dir); !open)
        return std::unexpected(std::move(open.error()));
    std::vector<TemplatePackageFile> files;
    if (auto walked = collect_package_files_inner(template_dir, template_dir, files, ImportRecordHashing::Bounded); !walked)
        return std::unexpected(std::move(walked.error()));
    if (auto added = add_top_level_manifest(template_dir, files); !added)
        return std::unexpected(std::move(added.error()));
    if (!within_installed_tree_limits(files))
        return package_error(TOTAL_SIZE_EXCEEDED);
    // The manifest was appended last and the rest came in walk order; sorting makes the digested
    // list independent of both. Without it the same tree could yield different digests.
    std::stable_sort(files.begin(), files.end(),
        [](TemplatePackageFile const& left, TemplatePackageFile const& right) { return left.path < right.path; });
    return canonical_package_digest(files, 1);
}

// Compares whole path components, so "/a/bc" is not below "/a/b", and "/a/b" is not below itself.
// Both paths must be canonical already, because ".." is compared here as an ordinary name.
static bool path_is_below(std::filesystem::path const& folder, std::filesystem::path const& path)
{
    auto const [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_at != path.end();
}

static std::expected<void, std::string> check_expected_files(
    std::filesystem::path const& canonical_dir, std::span<ExpectedInstallFile const> expected_files)
{
    for (auto const& expected : expected_files) {
        std::error_code failed;
        // Resolving links first means that a link inside the folder pointing outside it fails the
        // containment check below.
        auto const canonical = std::filesystem::canonical(expected.path, failed);
        if (failed)
            return package_error(INSTALL_CONFLICT);
        // The expected hash comes as bare digits, so the prefix is added only to test its form;
        // the comparison further down uses the bare value.
        if (!path_is_below(canonical_dir, canonical) || !is_sha256_digest(std::string(DIGEST_PREFIX) + expected.sha256))
            return package_error(PATH_INVALID);
        // Hashes the resolved path that was just checked, not the path the caller gave.
        auto digest = sha256_file(canonical);
        if (!digest)
            return std::unexpected(std::move(digest.error()));
        if (*digest != expected.sha256)
            return package_error(INSTALL_CONFLICT);
    }
    return {};
}

// With no shown file the caller must expect nothing at all: an existing folder, or any expected
// content, file or time, means its view disagrees with a first install.
static std::expected<InstallBaseline, std::string> first_install_baseline(std::filesystem::path const& template_dir,
    std::optional<std::string> const& expected_content, std::span<ExpectedInstallFile const> expected_files,
    std::optional<std::uint64_t> expected_modified_at)
{
    std::error_code failed;
    // A folder that is merely missing leaves the error code clear, so `failed` is set only when
    // the look itself went wrong.
    bool const exists = std::filesystem::exists(template_dir, failed);
    if (exists || failed || expected_content || !expected_files.empty() || expected_modified_at)
        return package_error(INSTALL_CONFLICT);
    return InstallBaseline {};
}

// The shown file must be the folder's own TEMPLATE.md or WORKFLOW.md, reached without a link.
static std::expected<std::string, std::string> checked_shown_file_name(
    std::filesystem::path const& template_dir, std::filesystem::path const& existing_file)
{
    auto dir_kind = file_system::entry_kind(template_dir);
    if (!dir_kind || *dir_kind == file_system::EntryKind::Missing)
        return package_error(INSTALL_CONFLICT);
    // The kind is taken without following a link, so a template folder that is itself a link is
    // refused here, before canonical() would resolve it.
    if (*dir_kind != file_system::EntryKind::Directory)
        return package_error(PATH_INVALID);
    std::error_code failed;
    auto const canonical_dir = std::filesystem::canonical(template_dir, failed);
    if (failed)
        return package_error(PATH_INVALID);
    auto const canonical_file = std::filesystem::canonical(existing_file, failed);
    if (failed)
        return package_error(INSTALL_CONFLICT);
    auto const name = canonical_file.filename().native();
    // Requiring the exact parent rules out a file in a subfolder, such as "docs/TEMPLATE.md".
    if (canonical_file.parent_path() != canonical_dir || (name != "TEMPLATE.md" && name != "WORKFLOW.md"))
        return package_error(PATH_INVALID);
    // The resolved path hides a link: a TEMPLATE.md linked to WORKFLOW.md in the same folder
    // passes the name check above, so the path as given is looked at too.
    auto file_kind = file_system::entry_kind(existing_file);
    if (!file_kind)
        return package_error(INSTALL_CONFLICT);
    if (*file_kind == file_system::EntryKind::Link)
        return package_error(PATH_INVALID);
    return name;
}

std::expected<InstallBaseline, std::string> capture_install_baseline(std::filesystem::path const& template_dir,
    std::optional<std::filesystem::path> const& existing_file, std::optional<std::string> const& expected_content,
    std::span<ExpectedInstallFile const> expected_files, std::optional<std::uint64_t> expected_modified_at)
{
    if (auto open = ensure_no_authoring_transaction(template_dir); !open)
        return std::unexpected(std::move(open.error()));
    if (!existing_file)
        return first_install_baseline(template_dir, expected_content, expected_files, expected_modified_at);
    auto name = checked_shown_file_name(template_dir, *existing_file);
    if (!name)
        return std::unexpected(std::move(name.error()));
    auto tree_digest = installed_tree_digest(template_dir);
    if (!tree_digest)
        return std::unexpected(std::move(tree_digest.error()));
    // The file is read even when no content is expected, so a shown file that cannot be read
    // within the size limit is a conflict either way.
    auto content = read_regular_no_follow(*existing_file, MAX_COLLECTED_FILE_BYTES);
    if (!content || (expected_content && *content != *expected_content))
        return package_error(INSTALL_CONFLICT);
    auto modified = file_modified_ms(*existing_file);
    if (!modified)
        return std::unexpected(std::move(modified.error()));
    if (expected_modified_at && *expected_modified_at != *modified)
        return package_error(INSTALL_CONFLICT);
    std::error_code failed;
    auto const canonical_dir = std::filesystem::canonical(template_dir, failed);
    if (failed)
        return package_error(PATH_INVALID);
    if (auto checked = check_expected_files(canonical_dir, expected_files); !checked)
        return std::unexpected(std::move(checked.error()));
    return InstallBaseline { *modified, std::move(*tree_digest), std::move(*name) };
}

// Without an expected digest there is nothing to hold the baseline to and it passes. A malformed
// expected digest gives the same conflict as a different one.
std::expected<void, std::string> check_expected_install_tree(
    InstallBaseline const& baseline, std::optional<std::string> const& expected_tree_digest)
{
    if (!expected_tree_digest)
        return {};
    if (!is_sha256_digest(*expected_tree_digest) || baseline.tree_digest != expected_tree_digest)
        return package_error(INSTALL_CONFLICT);
    return {};
}

OrderedJson install_recovery_proof_json(InstallRecoveryProof const& proof)
{
    return OrderedJson { { "previousTreeDigest",
                             proof.previous_tree_digest ? OrderedJson(*proof.previous_tree_digest) : OrderedJson(nullptr) },
        { "stagedTreeDigest", proof.staged_tree_digest } };
}

// Reads strictly: an unknown key or a wrong type refuses the whole proof. The previous digest may
// be null or absent, both meaning there was no earlier tree. The form of the digests is not
// checked here but in recover_proven_install.
std::expected<InstallRecoveryProof, std::string> read_install_recovery_proof(Json const& value)
{
    if (!value.is_object())
        return package_error(MAINTENANCE_RECOVERY_REQUIRED);
    InstallRecoveryProof proof;
    bool staged = false;
    for (auto const& [key, member] : value.items()) {
        if (key == "stagedTreeDigest" && member.is_string()) {
            proof.staged_tree_digest = member.get<std::string>();
            staged = true;
        } else if (key == "previousTreeDigest" && (member.is_string() || member.is_null())) {
            if (member.is_string())
                proof.previous_tree_digest = member.get<std::string>();
        } else {
            return package_error(MAINTENANCE_RECOVERY_REQUIRED);
        }
    }
    if (!staged)
        return package_error(MAINTENANCE_RECOVERY_REQUIRED);
    return proof;
}

std::expected<std::string, std::string> recover_proven_install(
    std::filesystem::path const& template_dir, InstallRecoveryProof const& proof)
{
    // Checked before recovery, which renames and removes, so a malformed proof leaves the disk
    // untouched.
    if (!is_sha256_digest(proof.staged_tree_digest)
        || (proof.previous_tree_digest && !is_sha256_digest(*proof.previous_tree_digest)))
        return package_error(MAINTENANCE_RECOVERY_REQUIRED);
    // NB: Looked at before recovery, which removes what the journal names: with no journal, a staged tree still
    // beside the folder proves the replacement never began, whatever edits the live tree has had since.
    bool const never_began = has_unjournaled_partial(template_dir);
    if (auto recovered = recover_install_transaction(template_dir); !recovered)
        return std::unexpected(std::move(recovered.error()));
    auto exists = install_directory_exists(template_dir);
    if (!exists)
        return std::unexpected(std::move(exists.error()));
    // No folder after recovery fits only a first install that never landed; if the proof names an
    // earlier tree, that tree is gone and the case is refused.
    if (!*exists) {
        if (proof.previous_tree_digest)
            return package_error(MAINTENANCE_RECOVERY_REQUIRED);
        return std::string(INSTALL_PHASE_ACTIVE);
    }
    // Returns before digesting, since a live tree edited meanwhile would match neither digest. A
    // first install does not take this way out and must match the staged digest below.
    if (never_began && proof.previous_tree_digest)
        return std::string(INSTALL_PHASE_ACTIVE);
    auto digest = installed_tree_digest(template_dir);
    if (!digest)
        return std::unexpected(std::move(digest.error()));
    // The staged digest is tried first, so reinstalling an identical tree, where both digests are
    // equal, counts as settled.
    if (*digest == proof.staged_tree_digest)
        return std::string(INSTALL_PHASE_SETTLED);
    if (proof.previous_tree_digest && *digest == *proof.previous_tree_digest)
        return std::string(INSTALL_PHASE_ACTIVE);
    // The tree matches neither digest, so the outcome cannot be proven and no phase is reported.
    return package_error(MAINTENANCE_RECOVERY_REQUIRED);
}

} // namespace template_package_broker
