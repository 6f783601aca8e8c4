#include "template_package_broker/import_commands/import_commit.h"

#include "file_system/file_system.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/import_commands/command_context.h"
#include "template_package_broker/import_transaction/import_begin.h"
#include "template_package_broker/import_transaction/import_commit.h"
#include "template_package_broker/import_transaction/import_settlement.h"
#include "template_package_broker/import_transaction/operation_store.h"
#include "template_package_broker/legacy_import/legacy_import.h"
#include "template_package_broker/package/neighbours.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_verification.h"
#include "template_package_broker/skills/skill_reference.h"
#include "template_package_broker/skills/skill_verification.h"

namespace template_package_broker::import_commands {

namespace fs = std::filesystem;
namespace store = import_transaction;

using ReceiptOutcome = std::expected<store::ImportReceipt, std::string>;

namespace {

struct CommitAttempt {
    shell::AppHandle& app;
    ImportCommandContext const& context;
    std::string_view operation_id;
    bool saving_started = false;
};

// The failure is stored on the operation only while the captured identity is still the current one; the store's
// own trouble never replaces the error being reported.
std::string import_record_and_return(CommitAttempt const& attempt, std::string error)
{
    if (assert_current(attempt.context.template_root, attempt.context.identity))
        (void)store::record_failure(attempt.context.template_root, attempt.operation_id,
            attempt.context.identity_key, error); // best effort: the attempt's error is what the user sees
    return error;
}

ConnectorVerifier import_connector_verifier(shell::AppHandle& app)
{
    return [&app](fs::path const& package_file, std::string const& expected_digest) {
        return verify_native_connector(app, package_file, expected_digest);
    };
}

SkillVerifier import_skill_verifier(shell::AppHandle& app)
{
    return [&app](fs::path const& skill_dir, std::string const& display_name, std::string const& content,
               std::vector<std::string> const& files) {
        return verify_native_skill_with_digest(app, skill_dir, display_name, content, files, std::nullopt);
    };
}

// Unpacks the archive into `verification`: a v2 package through full verification, an archive without a
// manifest as a legacy v1 package. Any other verification failure is final. The answer holds the digests the
// verification proved for the extracted files (none for a legacy package, whose files are converted).
std::expected<import_baseline::ProvenDigests, std::string> import_unpack(
    shell::AppHandle& app, fs::path const& archive, fs::path const& verification)
{
    auto verified = verify_and_extract(archive, verification, package::limits::PackageLimits {}, import_connector_verifier(app),
        import_skill_verifier(app));
    if (verified) {
        import_baseline::ProvenDigests proven;
        for (auto& [path, file] : verified->files)
            proven.emplace_hint(proven.end(), path, import_baseline::BaselineFile { path, std::move(file.sha256), file.size });
        return proven;
    }
    if (verified.error() != LEGACY_V1)
        return std::unexpected(std::move(verified.error()));
    // NB: The legacy stager wants a folder that does not exist yet; the v2 attempt may have left an empty one.
    (void)foundation::remove_tree(verification); // a leftover makes the stager fail, which reports it
    auto staged = legacy_import::stage_legacy_archive(archive, verification);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    return import_baseline::ProvenDigests {};
}

ReceiptOutcome import_verify_and_save(CommitAttempt& attempt, fs::path const& archive, fs::path const& verification)
{
    auto const& context = attempt.context;
    auto proven = import_unpack(attempt.app, archive, verification);
    if (!proven)
        return std::unexpected(std::move(proven.error()));
    auto title = legacy_import::inspect_template(verification);
    if (!title)
        return std::unexpected(std::move(title.error()));
    if (auto owned = legacy_import::assign_import_owner(verification, context.identity.cloud_external_user_id); !owned)
        return std::unexpected(std::move(owned.error()));
    if (auto current = assert_current(context.template_root, context.identity); !current)
        return std::unexpected(std::move(current.error()));

    auto reread = [&]() -> std::expected<store::ImportOperation, std::string> {
        auto lock = store::lock_root(context.template_root);
        if (!lock)
            return std::unexpected(std::move(lock.error()));
        return store::load_operation(context.template_root, attempt.operation_id, context.identity_key);
    }();
    if (!reread)
        return std::unexpected(std::move(reread.error()));
    if (reread->state == store::STATE_CANCELLED)
        return std::unexpected(std::string(CANCELLED));

    phase(attempt.app, attempt.operation_id, "awaiting_confirmation");
    if (auto admitted = accept_template_connector_packages_for(attempt.app, verification, true); !admitted)
        return std::unexpected(std::move(admitted.error()));
    if (auto current = assert_current(context.template_root, context.identity); !current)
        return std::unexpected(std::move(current.error()));

    phase(attempt.app, attempt.operation_id, "saving");
    attempt.saving_started = true;
    store::CommitRequest const request { context.template_root, std::string(attempt.operation_id), context.identity_key,
        verification, std::move(*title), now_ms(), true, std::move(*proven) };
    return store::commit_import(
        request, [&context] { return assert_current(context.template_root, context.identity); });
}

// What a failed verification or save leaves on the operation: cancelled for a cancellation, nothing when the
// identity moved on, a reference rejection before saving, and otherwise the recorded failure.
std::string import_settle_failure(CommitAttempt const& attempt, std::string error)
{
    auto const& context = attempt.context;
    if (error == CANCELLED) {
        (void)store::cancel_import(context.template_root, attempt.operation_id,
            context.identity_key); // the operation was found cancelled or is being cancelled; either way it ends so
        return error;
    }
    if (!assert_current(context.template_root, context.identity))
        return error;
    if (!attempt.saving_started) {
        auto const rejected = store::reject_reference_import(context.template_root, attempt.operation_id,
            context.identity_key, error, skills::skill_reference::is_reference_error);
        if (rejected && *rejected)
            return error;
    }
    (void)store::record_failure(context.template_root, attempt.operation_id, context.identity_key,
        error); // best effort: the attempt's error is what the user sees
    return error;
}

} // namespace

ReceiptOutcome commit(shell::AppHandle& app, std::string_view operation_id)
{
    auto const prepared = prepare_operation(operation_id);
    if (!prepared)
        return std::unexpected(prepared.error());
    auto const& context = prepared->context;

    auto completed = store::completed_receipt(context.template_root, operation_id, context.identity_key);
    if (!completed)
        return std::unexpected(std::move(completed.error()));
    if (*completed) {
        if (auto current = assert_current(context.template_root, context.identity); !current)
            return std::unexpected(std::move(current.error()));
        auto const& receipt = **completed;
        connectors::connector_checks::after_commit(app, receipt.template_id, receipt.template_instance_id, operation_id);
        return receipt;
    }

    CommitAttempt attempt { app, context, operation_id };
    auto const archive = store::source_path(context.template_root, operation_id, context.identity_key);
    if (!archive)
        return std::unexpected(import_record_and_return(attempt, archive.error()));
    auto const operation = store::get_operation(context.template_root, operation_id, context.identity_key);
    if (!operation)
        return std::unexpected(operation.error());
    if (operation->state == store::STATE_CANCELLED)
        return std::unexpected(std::string(CANCELLED));
    auto const digest = sha256_file(*archive);
    if (!digest)
        return std::unexpected(import_record_and_return(attempt, digest.error()));
    if (!operation->archive_sha256 || *operation->archive_sha256 != *digest)
        return std::unexpected(import_record_and_return(attempt, std::string(DIGEST_MISMATCH)));

    phase(app, operation_id, "checking");
    if (auto cleared = store::clear_verification(context.template_root, operation_id, context.identity_key); !cleared)
        return std::unexpected(std::move(cleared.error()));
    if (!archive->has_parent_path())
        return std::unexpected(std::string(PATH_INVALID));
    auto const verification = archive->parent_path() / "verification";

    auto saved = import_verify_and_save(attempt, *archive, verification);
    (void)store::clear_verification(context.template_root, operation_id,
        context.identity_key); // scratch space only; a leftover is cleared by the next attempt
    if (!saved)
        return std::unexpected(import_settle_failure(attempt, std::move(saved.error())));
    connectors::connector_checks::after_commit(app, saved->template_id, saved->template_instance_id, operation_id);
    phase(app, operation_id, "completed");
    return saved;
}

} // namespace template_package_broker::import_commands
