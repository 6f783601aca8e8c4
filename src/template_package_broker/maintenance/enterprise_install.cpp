/*
 * Takes a downloaded archive through checks, extraction and a journaled swap into the installed
 * template folder. Control runs from install_downloaded_v2_package_with_metadata, which takes the
 * process-wide lock, through run_locked_install and verify_and_commit to
 * commit_enterprise_package. The guard's marker and the baseline are the shared state: the marker
 * records how far the maintenance got, and the baseline says which tree may be replaced. Leftovers
 * of an earlier install must be recovered before the baseline is taken, and the staged tree must
 * be finished before its digest enters the marker. Failures travel back as error texts.
 */
#include "template_package_broker/maintenance/enterprise_install.h"

#include "file_system/file_system.h"
#include "support/ascii.h"
#include "support/poisonable_mutex.h"
#include "support/ready_json.h"
#include "support/strict_json.h"
#include "support/utf8.h"
#include "template_package_broker/building/local_prepare.h"
#include "template_package_broker/connectors/connector_acceptance.h"
#include "template_package_broker/diagnostics/install_trace.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/regular_file_reads.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/import_baseline/import_artifacts.h"
#include "template_package_broker/installed/install_journal.h"
#include "template_package_broker/installed/portable_content.h"
#include "template_package_broker/maintenance/maintenance_records.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/package/package_verification.h"

#include <cerrno>
#include <sys/stat.h>
#include <variant>

namespace template_package_broker {

namespace fs = std::filesystem;

using diagnostics::InstallTrace;

namespace {

// Read ceilings for the two package files whose text goes into the answer: 150 × 1,048,576 bytes
// for the Markdown and 1,048,576 bytes for the dependency manifest.
constexpr std::uint64_t ENTERPRISE_TEMPLATE_MD_LIMIT = 157'286'400;
constexpr std::uint64_t ENTERPRISE_DEPENDENCIES_LIMIT = 1'048'576;

std::unexpected<std::string> enterprise_error(std::string_view code) { return std::unexpected(std::string(code)); }

// "sha256:" and 64 lower-case hexadecimal digits; upper case is refused so that equal digests compare equal.
bool enterprise_digest_text(std::string_view text)
{
    constexpr std::string_view prefix = "sha256:";
    // The prefix is 7 characters, so an accepted text has exactly 71. Checking the length first
    // means the loop below looks at exactly 64 digits.
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix))
        return false;
    for (char const c : text.substr(prefix.size()))
        if (!ascii::is_lower_hex_digit(c))
            return false;
    return true;
}

// Whether anything stands at the path, links followed (a dangling link counts as nothing, as the OS sees it).
std::expected<bool, std::string> enterprise_path_exists(fs::path const& path)
{
    // The error_code overload does not throw, and a missing path is a plain false without an
    // error. What remains as an error, such as a folder that may not be searched, becomes a
    // conflict instead of passing for "nothing there".
    std::error_code error;
    bool const exists = fs::exists(path, error);
    if (error)
        return enterprise_error(INSTALL_CONFLICT);
    return exists;
}

// Written in place in the held staged tree: it is not visible as a template until it is renamed in. A file the
// verified tree already holds at the name is emptied and rewritten; anything else there (a link, a FIFO) is refused
// without being followed or waited on.
std::expected<void, std::string> write_staged_file(
    file_system::HeldFolder const& partial, std::string const& name, std::string_view text)
{
    auto file = file_system::open_append_at(
        partial.fd(), name, 0600, file_system::AppendCreation::CreateOrKeep, partial.path_of(name));
    // The file is open for appending, so it has to be emptied before the write; otherwise the new
    // text would follow whatever the verified tree held under that name.
    if (!file || !file_system::truncate_file(*file) || !file_system::write_all(*file, text))
        return enterprise_error(STAGE_FAILED);
    return {};
}

// Both texts are read while the tree is still staged and are handed out once the replacement has
// succeeded.
struct StagedPackageTexts {
    std::string template_markdown;
    Json dependency_manifest;
};

std::expected<StagedPackageTexts, std::string> read_staged_package_texts(file_system::HeldFolder const& partial)
{
    // Both reads go through the held folder's descriptor, not its path, so they see the staged
    // tree itself. A file that is missing, too large, not UTF-8 or not strict JSON gives the same
    // manifest error.
    auto markdown = read_regular_no_follow_at(partial.fd(), "TEMPLATE.md", ENTERPRISE_TEMPLATE_MD_LIMIT);
    if (!markdown || !utf8::is_valid(*markdown))
        return enterprise_error(MANIFEST_INVALID);
    auto dependencies = read_regular_no_follow_at(partial.fd(), "template-dependencies.json", ENTERPRISE_DEPENDENCIES_LIMIT);
    if (!dependencies)
        return enterprise_error(MANIFEST_INVALID);
    auto manifest = strict_json::parse_outside(*dependencies);
    if (!manifest)
        return enterprise_error(MANIFEST_INVALID);
    return StagedPackageTexts { std::move(*markdown), std::move(*manifest) };
}

// A replacement that failed and left no journal behind never put the staged tree in place (its rename is the
// replacement's last step, and a rolled-back one restored the old tree), so the template holds the tree it had,
// edits made meanwhile included. The marker goes back to what it said before "mutating": its proof would match
// neither tree and block the template for good. A failed write leaves "mutating" for the retry to sort out.
void restore_marker_if_untouched(
    fs::path const& marker_path, NativeMaintenanceMarker const& unchanged, fs::path const& target)
{
    // Two cases leave the marker at "mutating": the look for the journal failed, or a journal is
    // there. Restoring needs positive knowledge that it is absent.
    auto const absent = install_journal_absent(target);
    if (!absent || !*absent)
        return;
    (void)write_maintenance_marker(marker_path, unchanged, false);
}

// The verified tree becomes the staged one by a rename in the held template root (both lie in it), so the bytes
// that land are the ones verification checked, and nothing is copied; the staged tree is then held. NB: A rename
// the file system refuses is retried as a copy, whose checks and errors then decide.
std::expected<file_system::HeldFolder, std::string> stage_verified_tree(
    file_system::HeldFolder const& root, WorkEntry const& source, fs::path const& partial)
{
    auto const partial_name = partial.filename().string();
    // Replace::Never makes the rename fail if something already stands at the partial's name, so
    // an existing entry is not overwritten. The names are resolved in the two held folders, hence
    // the bare file name.
    if (!source.parent.rename(source.name, root, partial_name, file_system::Replace::Never)) {
        if (auto copied = copy_tree(source.path(), partial); !copied)
            return std::unexpected(std::move(copied.error()));
    }
    // Opened by name below the held root after either route, rename or copy, so the later writes
    // and reads work on a descriptor whichever way the tree arrived.
    auto held = root.folder_below(partial_name);
    if (!held)
        return enterprise_error(STAGE_FAILED);
    return std::move(*held);
}

// The staged tree, moved files and files written since alike, reaches the disk in one flush before the marker and
// the journal name it, so a crash after its rename into place can only leave it whole.
std::expected<void, std::string> flush_staged_tree(file_system::HeldFolder const& partial)
{
    if (!file_system::sync_file_system(partial.fd(), partial.path()))
        return enterprise_error(STAGE_FAILED);
    return {};
}

// The commit's steps up to the replacement; the caller cleans the partial up afterwards.
std::expected<InstalledEnterpriseTemplatePackage, std::string> stage_and_replace(WorkEntry const& source,
    fs::path const& target, fs::path const& partial, fs::path const& backup, std::string const& template_id,
    std::string const& package_digest, Json const& local_metadata, InstallBaseline const& expectation,
    std::string const& template_instance_id, TemplateMaintenanceGuard const& guard)
{
    // The parent of the target is held first because the staging rename needs it as its
    // destination. It must be the folder the partial's path lies in, since stage_verified_tree
    // uses just the last component of that path.
    auto const root = hold_folder_durably(target.parent_path(), S_IRWXU);
    if (!root)
        return enterprise_error(STAGE_FAILED);
    // After a successful rename the verified folder no longer exists under its old name, so
    // nothing below may read from the source.
    auto const staged = stage_verified_tree(*root, source, partial);
    if (!staged)
        return std::unexpected(staged.error());
    auto texts = read_staged_package_texts(*staged);
    if (!texts)
        return std::unexpected(texts.error());
    // commit_enterprise_package can be called without validate_install_target having run, so the
    // metadata is checked here too, before it is written into the tree.
    if (auto valid = validate_local_metadata(local_metadata); !valid)
        return std::unexpected(valid.error());
    // Sorted keys: metadata, package_digest, schema_version.
    Json const metadata_file { { "metadata", local_metadata }, { "package_digest", package_digest },
        { "schema_version", 1 } };
    // Compact output with non-ASCII characters kept as they are. The strict handler makes the dump
    // throw on ill-formed UTF-8 instead of substituting characters.
    if (auto written = write_staged_file(*staged, "template-local-metadata.json",
            metadata_file.dump(-1, ' ', false, Json::error_handler_t::strict));
        !written)
        return std::unexpected(written.error());
    // The instance id is the caller's, not a fresh one: on the install path it comes from the
    // marker, which an existing copy had to match, so an update keeps its identity. The creation
    // time is that of this staging.
    LocalTemplateInstanceDescriptor const descriptor { .schema_version = 1,
        .template_instance_id = template_instance_id,
        .created_at = now_ms() };
    if (auto written = write_staged_file(*staged, "template-instance.json", descriptor.compact_json()); !written)
        return std::unexpected(written.error());
    // Runs before the flush and the digest, so anything it puts into the partial is covered by
    // both. Steps that change the staged tree belong above the flush.
    if (auto kept = import_baseline::preserve_import_artifacts(target, partial, template_id, template_instance_id);
        !kept)
        return std::unexpected(kept.error());
    if (auto flushed = flush_staged_tree(*staged); !flushed)
        return std::unexpected(flushed.error());

    auto marker = guard.checked_marker();
    if (!marker)
        return std::unexpected(marker.error());
    // Copied before the phase and proof change below; this is the state
    // restore_marker_if_untouched writes back if the replacement fails without leaving a journal.
    auto const unchanged_marker = *marker;
    // Computed once the staged tree has its final content. A file added after this point would
    // make the proof disagree with the tree that is put in place.
    auto staged_digest = installed_tree_digest(partial);
    if (!staged_digest)
        return std::unexpected(staged_digest.error());
    // The proof pairs the tree before with the tree after: with a baseline digest A and a staged
    // digest B it holds A and B, and on a first install the first half is empty.
    marker->install_proof = InstallRecoveryProof { expectation.tree_digest, *staged_digest };
    marker->phase = std::string(MAINTENANCE_PHASE_MUTATING);
    auto marker_path = maintenance_marker_path(guard.root, template_id);
    if (!marker_path)
        return std::unexpected(marker_path.error());
    // Must be on record before the replacement starts, so an interruption during the swap finds
    // "mutating" together with the proof. A failure here returns with the target's old tree still
    // in place.
    if (auto written = write_maintenance_marker(*marker_path, *marker, false); !written)
        return std::unexpected(written.error());

    // A baseline digest means a tree stood at the target when the baseline was taken; without one
    // this is a first install.
    auto const replacing = expectation.tree_digest ? Replacing::Yes : Replacing::No;
    // Handed to the replacement so the target is compared with the baseline there, not just at the
    // start: verification, admission and the remote check lie in between, and the user may have
    // edited the template meanwhile.
    auto const check = [&expectation](fs::path const& tree) { return commit_enterprise_package_check(expectation, tree); };
    if (auto replaced = replace_checked_directory(partial, target, backup, replacing, check); !replaced) {
        // The marker is put back as far as possible, but the error reported stays the
        // replacement's own.
        restore_marker_if_untouched(*marker_path, unchanged_marker, target);
        return std::unexpected(replaced.error());
    }

    // The path names the target, not the partial, because the tree has been swapped in by now. The
    // texts are the ones read from the staged tree.
    return InstalledEnterpriseTemplatePackage { .template_id = template_id,
        .template_instance_id = template_instance_id,
        .file_path = utf8::lossy((target / "TEMPLATE.md").string()),
        .template_markdown = std::move(texts->template_markdown),
        .dependency_manifest = std::move(texts->dependency_manifest) };
}

// Deletes the partial only when the journal is known to be absent. In doubt the partial stays,
// since deleting a tree a journal still names would take away what recovery works with.
void remove_partial_unless_journaled(fs::path const& target, fs::path const& partial)
{
    auto const journal = install_journal_path(target);
    if (!journal)
        return;
    auto const root = hold_folder(target.parent_path());
    if (!root)
        return; // nothing was staged in a root that cannot be held
    // Looked up by name in the held root. For example, ENOENT lets the removal go ahead, while
    // EACCES or an existing journal keeps the partial.
    auto const look = file_system::entry_status_at(root->fd(), journal->filename().string());
    // A journal that cannot be looked at may still name the partial: recovery needs it then.
    if (look || look.error().error_number != ENOENT)
        return;
    (void)foundation::remove_tree(*root, partial.filename().string());
}

// Where the install goes, and whether a leftover journal was recovered on the way. The flag
// matters later: the recovery left the marker at "mutating", and run_locked_install has to set it
// back.
struct InstallTarget {
    fs::path root;
    fs::path target;
    bool recovered_journal = false;
};

std::expected<InstallTarget, std::string> validate_install_target(
    DownloadedPackageInstall const& request, TemplateMaintenanceGuard const& guard)
{
    // The id becomes a folder name under the template root and part of the hidden work names, so
    // it is checked before any path is built from it. The digests are checked for form here and
    // for value after extraction.
    if (!package::package_path::valid_template_directory_id(request.template_id)
        || !enterprise_digest_text(request.expected_package_digest)
        || !enterprise_digest_text(request.expected_dependency_manifest_digest))
        return enterprise_error(PATH_INVALID);
    if (auto valid = validate_local_metadata(request.local_metadata); !valid)
        return std::unexpected(valid.error());
    if (auto current = guard.assert_current_identity(); !current)
        return std::unexpected(current.error());
    // The guard has to belong to this very template and to an install; a marker of another
    // operation must not be moved through this one's phases.
    if (guard.marker.template_id != request.template_id || guard.marker.operation != "install")
        return enterprise_error(MAINTENANCE_RECOVERY_REQUIRED);
    auto root = current_template_root();
    if (!root)
        return std::unexpected(root.error());
    InstallTarget found { .root = *root, .target = *root / request.template_id, .recovered_journal = false };
    auto const journal = install_journal_path(found.target);
    if (!journal)
        return std::unexpected(journal.error());
    // A journal path that cannot be examined is not treated as "no journal", because going on
    // could overwrite a half-finished replacement.
    auto const journal_kind = file_system::entry_kind(*journal);
    if (!journal_kind)
        return enterprise_error(MAINTENANCE_RECOVERY_REQUIRED);
    if (*journal_kind != file_system::EntryKind::Missing) {
        // The phase is set before the recovery starts, since recovery may itself change the
        // template folder and an interruption must find the marker saying so.
        if (auto marked = guard.mark_phase(MAINTENANCE_PHASE_MUTATING); !marked)
            return std::unexpected(marked.error());
        if (auto recovered = recover_install_transaction(found.target); !recovered)
            return std::unexpected(recovered.error());
        found.recovered_journal = true;
    }
    // Has to follow the recovery, because a leftover journal may still need the partial it names.
    remove_unjournaled_partials(found.target);
    auto const exists = enterprise_path_exists(found.target);
    if (!exists)
        return std::unexpected(exists.error());
    // An installed copy must carry the instance id the maintenance was begun for. On a first
    // install there is nothing to compare.
    if (*exists) {
        auto const instance = native_instance_id(found.target);
        if (!instance)
            return std::unexpected(instance.error());
        if (*instance != guard.marker.template_instance_id)
            return enterprise_error(MAINTENANCE_RECOVERY_REQUIRED);
    }
    return found;
}

std::expected<void, std::string> admit_verified_connectors(
    EnterpriseInstallPorts const& ports, fs::path const& verified, bool allow_confirmation)
{
    // An empty std::function throws when called, so a port left unset means there is no admission
    // step.
    if (!ports.admit_connectors)
        return {};
    auto admitted = ports.admit_connectors(verified, allow_confirmation);
    // Cancellation and the request for confirmation pass through unchanged so callers can compare
    // them with the constants. Other errors get a prefix: "x" becomes
    // "template.package.connector_admission_failed:x".
    if (admitted || admitted.error() == CANCELLED || admitted.error() == CONNECTOR_CONFIRMATION_REQUIRED)
        return admitted;
    return std::unexpected("template.package.connector_admission_failed:" + admitted.error());
}

// Steps from the verification to the settled marker, inside the verification folder's lifetime.
std::expected<InstalledEnterpriseTemplatePackage, std::string> verify_and_commit(EnterpriseInstallPorts const& ports,
    DownloadedPackageInstall const& request, TemplateMaintenanceGuard const& guard, RemoteInstallRecheck const& recheck,
    InstallTarget const& place, InstallBaseline const& baseline, WorkEntry const& verified_entry, InstallTrace& trace)
{
    trace.stage("broker.verify_archive");
    auto const verified_folder = verified_entry.path();
    package::limits::PackageLimits const package_limits {};
    // NB: The tree is flushed once it is staged, with the files the commit adds (flush_staged_tree); its writeback
    // starts as each file is written, so that flush finds little left to write.
    auto verified = verify_and_extract(request.archive, verified_folder, package_limits, ports.connector_verifier,
        ports.skill_verifier, ExtractionOptions { .flush = ExtractedTreeFlush::Started });
    if (!verified)
        return std::unexpected(verified.error());
    // Plain string comparison is enough because the expected digests were already held to one
    // spelling. Both must match before connectors are admitted or anything is committed.
    if (verified->package_digest != request.expected_package_digest
        || verified->dependency_manifest_digest != request.expected_dependency_manifest_digest)
        return enterprise_error(DIGEST_MISMATCH);
    // The template root is resolved again because extraction takes time. If it now differs from
    // the one the target was built on, the commit would go into a folder that is no longer
    // current.
    auto const root_now = current_template_root();
    if (!root_now || *root_now != place.root)
        return enterprise_error(INSTALL_CONFLICT);
    // The guard's identity is asserted after extraction, after admission and after the remote
    // check, so a maintenance that was lost during one of these steps does not reach the next.
    if (auto current = guard.assert_current_identity(); !current)
        return std::unexpected(current.error());

    trace.stage("broker.connector_acceptance");
    if (auto admitted = admit_verified_connectors(ports, verified_folder, request.allow_connector_confirmation);
        !admitted)
        return std::unexpected(admitted.error());
    if (auto current = guard.assert_current_identity(); !current)
        return std::unexpected(current.error());

    trace.stage("broker.remote_recheck");
    // Placed last before the commit so that the service's answer is as recent as possible when the
    // tree is swapped.
    if (auto rechecked = recheck(); !rechecked)
        return std::unexpected(rechecked.error());
    if (auto current = guard.assert_current_identity(); !current)
        return std::unexpected(current.error());

    trace.stage("broker.atomic_commit");
    auto committed = commit_enterprise_package(verified_entry, place.target, request.template_id,
        verified->package_digest, request.local_metadata, baseline, guard.marker.template_instance_id, guard);
    if (!committed)
        return committed;

    trace.stage("broker.persist_settled");
    // By now the new tree is in place. A failure here is still returned as an error, so an error
    // from this function does not by itself mean the old tree is there.
    if (auto settled = guard.mark_phase(MAINTENANCE_PHASE_SETTLED); !settled)
        return std::unexpected(settled.error());
    return committed;
}

std::expected<InstalledEnterpriseTemplatePackage, std::string> run_locked_install(EnterpriseInstallPorts const& ports,
    DownloadedPackageInstall const& request, TemplateMaintenanceGuard const& guard, RemoteInstallRecheck const& recheck,
    InstallTrace& trace)
{
    trace.stage("broker.validate_target");
    auto place = validate_install_target(request, guard);
    if (!place)
        return std::unexpected(place.error());

    trace.stage("broker.baseline");
    // Taken after the recovery in validate_install_target, so it describes the tree that recovery
    // left, which is the one the commit later compares against.
    auto baseline = capture_install_baseline(place->target, request.existing_file_path,
        request.expected_template_markdown, request.expected_dependencies, request.expected_modified_at);
    if (!baseline)
        return std::unexpected(baseline.error());
    if (auto expected = check_expected_install_tree(*baseline, request.expected_existing_tree_digest); !expected)
        return std::unexpected(expected.error());
    // Undoes the "mutating" set for the recovery, once the baseline has been accepted. The commit
    // saves the marker as its fallback state, and that state should say "active". A failure before
    // this point leaves "mutating" standing.
    if (place->recovered_journal) {
        if (auto marked = guard.mark_phase(MAINTENANCE_PHASE_ACTIVE); !marked)
            return std::unexpected(marked.error());
    }

    // Lies directly in the template root, beside the later partial, so that staging can be a
    // rename. An id "abc" gives a name of the form ".abc.REF.verified", where REF is the generated
    // part.
    auto const verified_folder = place->root / ("." + request.template_id + "." + opaque_ref("download") + ".verified");
    auto const claimed = claim_work_entry(verified_folder);
    if (!claimed)
        return std::unexpected(claimed.error());
    // The result is kept instead of returned at once, so the claimed folder is removed after
    // success and failure alike. After a staging rename its name is already gone; after a copy the
    // folder is still there.
    auto result = verify_and_commit(ports, request, guard, recheck, *place, *baseline, *claimed, trace);
    remove_owned_work_entry(*claimed);
    sweep_work_folders(nullptr);
    return result;
}

} // namespace

// The method is const, so the manifest is copied before it is turned into ordered JSON, and the
// package can be serialised again.
OrderedJson InstalledEnterpriseTemplatePackage::to_json() const
{
    return OrderedJson { { "templateId", template_id }, { "templateInstanceId", template_instance_id },
        { "filePath", file_path }, { "templateMarkdown", template_markdown },
        { "dependencyManifest", ready_json::take_ordered(Json(dependency_manifest)) } };
}

InstallLock& install_lock()
{
    // One install at a time in the process, whatever the template: held for the whole pipeline.
    static InstallLock INSTALL;
    return INSTALL;
}

// The admission callback keeps a reference to the application handle, so the handle must outlive
// the returned ports.
EnterpriseInstallPorts enterprise_install_ports(shell::AppHandle& app)
{
    auto verifiers = native_verifiers(app);
    return EnterpriseInstallPorts { .connector_verifier = std::move(verifiers.connector),
        .skill_verifier = skill_verifier_with_proofs(std::move(verifiers.skill), nullptr),
        .admit_connectors = [&app](fs::path const& verified, bool allow) {
            return accept_template_connector_packages_for(app, verified, allow);
        } };
}

std::expected<InstalledEnterpriseTemplatePackage, std::string> install_downloaded_v2_package_with_metadata(
    EnterpriseInstallPorts const& ports, DownloadedPackageInstall const& request, TemplateMaintenanceGuard const& guard,
    RemoteInstallRecheck const& recheck)
{
    // The trace starts before the lock is requested, so time spent waiting for another install
    // falls under the lock stage.
    InstallTrace trace(request.template_id, std::nullopt, guard.marker.operation_id);
    trace.stage("broker.install_lock");
    auto locked = install_lock().with_locked([&](std::monostate&) { return run_locked_install(ports, request, guard, recheck, trace); });
    // If the lock cannot be had, for instance because it is poisoned, the pipeline has not
    // produced a result and the caller gets a conflict.
    std::expected<InstalledEnterpriseTemplatePackage, std::string> result
        = locked ? std::move(*locked) : enterprise_error(INSTALL_CONFLICT);
    trace.complete(result);
    return result;
}

std::expected<InstalledEnterpriseTemplatePackage, std::string> commit_enterprise_package(WorkEntry const& source,
    fs::path const& target, std::string const& template_id, std::string const& package_digest,
    Json const& local_metadata, InstallBaseline const& expectation, std::string const& template_instance_id,
    TemplateMaintenanceGuard const& guard)
{
    // Refuses a target without a folder to stage in: the bare name "abc" has no parent, and "/" is
    // its own parent.
    if (!target.has_parent_path() || target.parent_path() == target)
        return enterprise_error(PATH_INVALID);
    // One nonce serves both names, so the partial and the backup of a commit can be matched:
    // ".abc.N.partial" and ".abc.N.backup".
    auto const nonce = opaque_ref("install");
    auto const root = target.parent_path();
    auto const partial = root / ("." + template_id + "." + nonce + ".partial");
    auto const backup = root / ("." + template_id + "." + nonce + ".backup");
    auto result = stage_and_replace(source, target, partial, backup, template_id, package_digest, local_metadata,
        expectation, template_instance_id, guard);
    // Runs whatever the outcome. After a success the partial has been renamed into place, so this
    // matters for commits that stopped early.
    remove_partial_unless_journaled(target, partial);
    // Other backups are cleared only after a successful commit, and this commit's backup name is
    // passed along to tell it from them. After a failure they stay as they are.
    if (result)
        remove_older_install_backups(target, backup.filename().native());
    return result;
}

std::expected<void, std::string> commit_enterprise_package_check(InstallBaseline const& expectation, fs::path const& tree)
{
    if (auto clear = ensure_no_authoring_transaction(tree); !clear)
        return clear;
    // The baseline saw no tree, so there must still be none. Something that appeared since then,
    // even an empty folder, is a conflict and not something to overwrite.
    if (!expectation.tree_digest) {
        auto const exists = enterprise_path_exists(tree);
        if (!exists)
            return std::unexpected(exists.error());
        if (*exists)
            return enterprise_error(INSTALL_CONFLICT);
        return {};
    }
    auto const digest = installed_tree_digest(tree);
    if (!digest)
        return std::unexpected(digest.error());
    // A baseline with a digest but without a checked file name or time cannot be confirmed and
    // counts as a conflict. This test also protects the two dereferences below.
    if (*digest != *expectation.tree_digest || !expectation.checked_file_name || !expectation.checked_file_modified_ms)
        return enterprise_error(INSTALL_CONFLICT);
    auto const modified = file_modified_ms(tree / *expectation.checked_file_name);
    if (!modified)
        return std::unexpected(modified.error());
    // The time must match to the millisecond even though the digests agree: a file saved again
    // with the same bytes, going from 1000 to 2000, still stops the install.
    if (*modified != *expectation.checked_file_modified_ms)
        return enterprise_error(INSTALL_CONFLICT);
    return {};
}

} // namespace template_package_broker
