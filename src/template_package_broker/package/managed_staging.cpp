/*
 * Verifies a template package archive and unpacks it, either into a managed staging folder
 * registered for a limited time or into a trial tree that is removed again. Both routes pass
 * verify_and_extract a connector verifier and a skill verifier bound to the app handle. Staging
 * claims its two names, extracts under the partial one, renames the result to the final one and
 * only then records it in the shared state. The pre-flight extracts beside the archive, compares
 * both digests and has the connector packages accepted before its tree goes.
 */
#include "template_package_broker/package/managed_staging.h"

#include "core/context/path_variables.h"
#include "file_system/file_system.h"
#include "support/str_cat.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/package/neighbours.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_verification.h"
#include "template_package_broker/skills/skill_verification.h"

#include <cerrno>
#include <limits>
#include <system_error>

namespace template_package_broker {

namespace {

ConnectorVerifier gateway_connector_verifier(shell::AppHandle& app)
{
    return [&app](std::filesystem::path const& package_file, std::string const& expected_digest) {
        return verify_native_connector(app, package_file, expected_digest);
    };
}

// A skill the proofs name keeps the digest the Gateway proved before; preflight passes no proofs.
SkillVerifier gateway_skill_verifier(shell::AppHandle& app, SkillProofs const* proofs)
{
    // Copies the proofs pointer, not the proofs, so the map has to live as long as the verifier;
    // the lookup is made anew for each skill folder.
    return [&app, proofs](std::filesystem::path const& skill_dir, std::string const& display_name,
               std::string const& content, std::vector<std::string> const& files) {
        return verify_native_skill_with_digest(
            app, skill_dir, display_name, content, files, existing_skill_digest(skill_dir, proofs));
    };
}

// Clamps at the maximum instead of wrapping. With left = max - 5 and right = 10 the test max - 5 >
// max - 10 holds and the result is max; a plain sum would wrap to 4, an expiry long past.
std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right)
{
    auto constexpr max = std::numeric_limits<std::uint64_t>::max();
    return left > max - right ? max : left + right;
}

} // namespace

std::optional<std::filesystem::path> managed_staging_root()
{
    auto const cache = app_context::system_path_variables().app_cache;
    // An empty cache path would make the staging root relative to the working directory, so it
    // counts as none.
    if (!cache || cache->empty())
        return std::nullopt;
    return std::filesystem::path(*cache) / "template-package-broker" / "staged";
}

std::expected<ManagedTemplatePackage, std::string> verify_and_stage_v2_with_limits(shell::AppHandle& app,
    TemplatePackageBrokerState& state, std::filesystem::path const& archive, package::limits::PackageLimits const& limits)
{
    // Read once, before the extraction: the same instant is used to clean up expired packages and
    // to start the new one's lifetime, so time spent verifying counts against it.
    auto const started_ms = now_ms();
    cleanup_expired_managed(state, started_ms);
    auto const reference = opaque_ref("mpr");
    auto const staging_root = managed_staging_root();
    if (!staging_root)
        return std::unexpected(std::string(STAGE_FAILED));
    auto const final_dir = *staging_root / reference;
    // Both names are claimed before either exists, so a crash at any step leaves entries the sweep can settle.
    auto const final_entry = claim_work_entry(final_dir);
    if (!final_entry)
        return std::unexpected(std::string(STAGE_FAILED));
    auto const partial = claim_work_entry(*staging_root / str_cat(".", reference, ".partial"));
    if (!partial) {
        remove_owned_work_entry(*final_entry);
        return std::unexpected(std::string(STAGE_FAILED));
    }
    // NB: The extraction and the move go through the held staging folder, not its path.
    auto const& held = partial->parent;
    auto verified = verify_and_extract(archive, held, partial->name, limits, gateway_connector_verifier(app),
        gateway_skill_verifier(app, limits.skill_proofs));
    if (verified) {
        // Replace::Never makes an existing entry at the final name an error, not something
        // overwritten; a failed move is stored in verified and so shares the cleanup below.
        if (auto moved = held.rename(partial->name, final_entry->parent, final_entry->name, file_system::Replace::Never);
            !moved)
            verified = std::unexpected(str_cat(STAGE_FAILED, ": ", system_error_text(moved.error().error_number)));
    }
    // Runs on success too: by then the tree has moved to the final name, and only the partial
    // claim is left to give up.
    remove_owned_work_entry(*partial);
    if (!verified) {
        remove_owned_work_entry(*final_entry);
        sweep_work_folders(&state);
        return std::unexpected(std::move(verified.error()));
    }

    ManagedTemplatePackage package { reference, 2, std::move(verified->package_digest),
        std::move(verified->dependency_manifest_digest), verified->file_count, verified->extracted_bytes };
    // Registered only after the move, so the state does not list a folder that has yet to be
    // filled.
    auto const registered = state.managed_packages.with_locked([&](auto& packages) {
        packages.insert_or_assign(reference,
            ManagedPackage { final_dir, package, saturating_add(started_ms, MANAGED_PACKAGE_LIFETIME_MS) });
        return true;
    });
    if (!registered)
        return std::unexpected(std::string(STAGE_FAILED));
    sweep_work_folders(&state);
    return package;
}

std::expected<ManagedTemplatePackage, std::string> verify_and_stage_v2(
    shell::AppHandle& app, TemplatePackageBrokerState& state, std::filesystem::path const& archive)
{
    return verify_and_stage_v2_with_limits(app, state, archive, package::limits::PackageLimits {});
}

std::expected<void, std::string> preflight_downloaded_v2_package(shell::AppHandle& app,
    std::filesystem::path const& archive, std::string const& expected_package_digest,
    std::string const& expected_dependency_manifest_digest, bool allow_connector_confirmation)
{
    // Refuses a bare name such as a.zip, whose parent path is empty, and a path that is only a
    // root; /tmp/a.zip passes.
    if (!archive.has_relative_path() || archive.parent_path().empty())
        return std::unexpected(std::string(PATH_INVALID));
    // The pre-flight's tree is made, looked at and removed through the archive's folder, held once.
    auto const held = hold_folder(archive.parent_path());
    if (!held) {
        // No folder, no archive in it: answered as verification answers a missing archive.
        bool const missing = held.error().error_number == ENOENT || held.error().error_number == ENOTDIR;
        return std::unexpected(std::string(missing ? INVALID_ZIP : STAGE_FAILED));
    }
    auto const name = opaque_ref("preflight");
    auto const folder = held->anchored_path() / name;
    // Wrapped in a lambda so that each early return still reaches the removal of the tree below;
    // the connector acceptance needs that tree and therefore runs inside.
    auto const outcome = [&]() -> std::expected<void, std::string> {
        // NB: The pre-flight's tree is removed as soon as it has been looked at, so it is never flushed to disk.
        auto verified = verify_and_extract(archive, *held, name, package::limits::PackageLimits {},
            gateway_connector_verifier(app), gateway_skill_verifier(app, nullptr),
            ExtractionOptions { .flush = ExtractedTreeFlush::Scratch });
        if (!verified)
            return std::unexpected(std::move(verified.error()));
        if (verified->package_digest != expected_package_digest
            || verified->dependency_manifest_digest != expected_dependency_manifest_digest)
            return std::unexpected(std::string(DIGEST_MISMATCH));
        return accept_template_connector_packages_for(app, folder, allow_connector_confirmation);
    }();
    (void)held->remove_tree(name); // a leftover is the sweep's; the pre-flight's own outcome is what counts
    return outcome;
}

} // namespace template_package_broker
