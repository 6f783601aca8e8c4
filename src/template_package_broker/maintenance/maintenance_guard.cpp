/*
 * Drives one maintenance operation through a marker file on disk and the Gateway's begin and
 * finish replies. begin_template_maintenance reserves the marker path, writes or resumes the
 * marker, stores the grant in it and hands back a guard. The caller then moves the phase on and
 * calls finish, which sends the stored secrets, writes the receipt and removes the marker. The
 * marker on disk is the shared record, so mark_phase, can_finish_before_commit and finish read it
 * again instead of using the guard's copy. Identity is checked again after a Gateway reply, since
 * it may have changed during the wait.
 */
#include "template_package_broker/maintenance/maintenance_guard.h"

#include "file_system/file_system.h"
#include "shell/app_handle.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/installed/install_journal.h"
#include "template_package_broker/diagnostics/install_trace.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"

#include <utility>

namespace template_package_broker {

namespace fs = std::filesystem;
using diagnostics::InstallTrace;

static std::string guard_recovery_required() { return std::string(MAINTENANCE_RECOVERY_REQUIRED); }

MaintenanceReservation::MaintenanceReservation(fs::path marker_path, std::optional<SettledNotifier> notifier)
    : m_marker_path(std::move(marker_path))
    , m_settled_notifier(std::move(notifier))
{
}

MaintenanceReservation::~MaintenanceReservation()
{
    (void)maintenance::maintenance_reservations::RESERVATIONS.with_locked(
        [&](auto& reserved) { reserved.erase(m_marker_path.native()); }); // a poisoned registry keeps the path
    // Runs after the path is erased, so a listener that reacts by starting new maintenance of the
    // same template finds it free. The second test skips an empty std::function, whose call would
    // throw.
    if (m_settled_notifier && *m_settled_notifier)
        (*m_settled_notifier)();
}

std::expected<SharedReservation, std::string> reserve_maintenance_with_notification(
    fs::path const& marker_path, std::optional<SettledNotifier> notifier)
{
    bool const notifies = notifier.has_value();
    // emplace tests and inserts under one lock, so of two simultaneous callers only one gets true.
    // An empty result from with_locked means the registry is poisoned, which is refused just like
    // a path already held.
    auto const inserted = maintenance::maintenance_reservations::RESERVATIONS.with_locked(
        [&](auto& reserved) { return reserved.emplace(marker_path.native(), notifies).second; });
    if (!inserted || !*inserted)
        return std::unexpected(std::string(MAINTENANCE_ACTIVE));
    return std::make_shared<MaintenanceReservation>(marker_path, std::move(notifier));
}

SettledNotifier maintenance_settled_notifier(shell::AppHandle& app)
{
    return [handle = &app] {
        try {
            handle->emit_event(MAINTENANCE_SETTLED_EVENT, OrderedJson(nullptr));
        } catch (...) { // NB: runs from a destructor; a failed emit must not end the process.
        }
    };
}

std::expected<void, std::string> validate_maintenance_grant(
    NativeMaintenanceMarker const& marker, MaintenanceGrant const& grant, std::string_view expected_state)
{
    bool const same_operation = grant.operation_id == marker.operation_id && grant.template_id == marker.template_id
        && grant.template_instance_id == marker.template_instance_id && grant.operation == marker.operation;
    bool const has_secrets = !grant.identity_key.empty() && !grant.maintenance_token.empty();
    // A marker without a grant accepts whatever non-empty secrets arrive, as on a first begin.
    // Once a grant is stored, the reply must repeat it: a marker holding token "a" refuses a reply
    // with token "b", even when the identifiers and state agree.
    bool const same_secrets = !marker.grant
        || (marker.grant->identity_key == grant.identity_key
            && marker.grant->maintenance_token == grant.maintenance_token);
    if (!same_operation || !has_secrets || grant.state != expected_state || !same_secrets)
        return std::unexpected(guard_recovery_required());
    return {};
}

std::expected<void, std::string> TemplateMaintenanceGuard::assert_current_identity() const
{
    return check_template_binding(identity, root, MAINTENANCE_RECOVERY_REQUIRED);
}

std::expected<NativeMaintenanceMarker, std::string> TemplateMaintenanceGuard::checked_marker() const
{
    // Identity and root come first, so no marker is read for a user who has signed out or under a
    // root that has since changed.
    if (auto current = assert_current_identity(); !current)
        return std::unexpected(std::move(current.error()));
    auto const path = maintenance_marker_path(root, marker.template_id);
    if (!path)
        return std::unexpected(path.error());
    auto on_disk = read_maintenance_marker(*path);
    if (!on_disk)
        return std::unexpected(std::move(on_disk.error()));
    // The grant is compared whole, including its state and rejection code. The phase is left out
    // on purpose: mark_phase changes it on disk while the guard's copy stays as it was, so
    // comparing it would fail after the first phase change.
    if (on_disk->operation_id != marker.operation_id || on_disk->grant != marker.grant)
        return std::unexpected(guard_recovery_required());
    return on_disk;
}

std::expected<void, std::string> TemplateMaintenanceGuard::mark_phase(std::string_view phase) const
{
    auto on_disk = checked_marker();
    if (!on_disk)
        return std::unexpected(std::move(on_disk.error()));
    // Starts from the copy just read, not from the guard's own marker, so fields written to disk
    // since the start, such as an install proof, survive the rewrite.
    on_disk->phase = std::string(phase);
    auto const path = maintenance_marker_path(root, on_disk->template_id);
    if (!path)
        return std::unexpected(path.error());
    return write_maintenance_marker(*path, *on_disk, false);
}

std::expected<bool, std::string> TemplateMaintenanceGuard::can_finish_before_commit() const
{
    auto const on_disk = checked_marker();
    if (!on_disk)
        return std::unexpected(on_disk.error());
    // These cases answer false, not an error: the marker is sound, but the operation has gone too
    // far to end as if nothing had happened, or is not an install. An error is kept for a marker
    // or journal that could not be checked.
    if (on_disk->operation != "install" || on_disk->phase != MAINTENANCE_PHASE_ACTIVE || on_disk->install_proof)
        return false;
    return install_journal_absent(root / on_disk->template_id);
}

Json maintenance_request_params(NativeMaintenanceMarker const& marker)
{
    return Json { { "operationId", marker.operation_id }, { "templateId", marker.template_id },
        { "templateInstanceId", marker.template_instance_id }, { "operation", marker.operation } };
}

std::expected<void, std::string> remove_maintenance_marker(fs::path const& marker_path)
{
    // The file is removed by name through its held parent directory. A failure to hold the parent
    // and a failure to remove the entry give the same error.
    auto const entry = hold_parent(marker_path);
    if (!entry || !entry->parent.remove_file(entry->name))
        return std::unexpected(guard_recovery_required());
    return {};
}

// There are three outcomes: an error when the clean-up fails, an empty success when the operation
// still has to be settled with the Gateway, and the receipt when the marker is gone. Callers must
// test both the expected and the optional inside it.
std::expected<std::optional<MaintenanceRetryResult>, std::string> settle_completed_marker(fs::path const& root,
    TemplateMaintenanceIdentity const& identity, fs::path const& marker_path, NativeMaintenanceMarker const& marker)
{
    auto receipt = completion_receipt(
        root, identity, marker.operation_id, marker.template_id, marker.template_instance_id);
    if (!receipt)
        return std::nullopt; // no receipt of this operation: the operation has not ended
    if (auto removed = remove_maintenance_marker(marker_path); !removed)
        return std::unexpected(std::move(removed.error()));
    if (!file_system::sync_directory(root))
        return std::unexpected(guard_recovery_required());
    return std::move(*receipt);
}

static std::expected<void, std::string> finish_stages(
    TemplateMaintenanceGuard const& guard, TemplateControlPort const& control, InstallTrace& trace)
{
    trace.stage("maintenance.finish.validate");
    auto marker = guard.checked_marker();
    if (!marker)
        return std::unexpected(std::move(marker.error()));
    // "settled" is the normal case, with the tree change complete; "active" covers an install that
    // ended before its commit, as can_finish_before_commit reports. Any other phase, or a marker
    // without stored secrets, fails before the Gateway is contacted.
    bool const finishable = marker->phase == MAINTENANCE_PHASE_SETTLED || marker->phase == MAINTENANCE_PHASE_ACTIVE;
    if (!finishable || !marker->grant)
        return std::unexpected(guard_recovery_required());

    trace.stage("maintenance.finish.core_request");
    // The secrets are added only for finish; begin sends just the four identifying fields. They
    // come from the marker on disk, which checked_marker has found equal to the guard's.
    auto params = maintenance_request_params(*marker);
    params["identityKey"] = marker->grant->identity_key;
    params["maintenanceToken"] = marker->grant->maintenance_token;
    auto const reply = request_template_control(control, "template.maintenance.finish", std::move(params));
    if (!reply)
        return std::unexpected(reply.error());

    trace.stage("maintenance.finish.validate_receipt");
    auto const grant = read_maintenance_grant(*reply);
    if (!grant)
        return std::unexpected(guard_recovery_required());
    if (auto valid = validate_maintenance_grant(*marker, *grant, MAINTENANCE_GRANT_FINISHED); !valid)
        return valid;
    // The request may have blocked for a while, so the identity check made by checked_marker is
    // repeated before anything is written under this root.
    if (auto current = guard.assert_current_identity(); !current)
        return current;

    trace.stage("maintenance.finish.persist_completion");
    // If the process stops between this write and the marker's removal, the next begin finds both
    // files, and settle_completed_marker removes the marker without asking the Gateway again. The
    // reverse order could lose all trace of the finished operation.
    if (auto recorded = record_maintenance_completion(guard.root, *marker); !recorded)
        return recorded;

    trace.stage("maintenance.finish.remove_marker");
    auto const path = maintenance_marker_path(guard.root, marker->template_id);
    if (!path)
        return std::unexpected(path.error());
    if (auto removed = remove_maintenance_marker(*path); !removed)
        return removed;

    // The marker's removal is what tells a later start that the operation ended: make it durable.
    trace.stage("maintenance.finish.sync_parent");
    if (!file_system::sync_directory(guard.root))
        return std::unexpected(guard_recovery_required());
    return {};
}

std::expected<void, std::string> TemplateMaintenanceGuard::finish(TemplateControlPort const& control) const
{
    // The stages sit in a separate function so that whichever of them returns early, its result
    // passes through trace.complete here.
    InstallTrace trace(marker.template_id, std::nullopt, marker.operation_id);
    auto result = finish_stages(*this, control, trace);
    trace.complete(result);
    return result;
}

std::expected<void, std::string> retire_rejected_maintenance(
    fs::path const& root, NativeMaintenanceMarker const& marker, MaintenanceGrant const& grant)
{
    if (auto valid = validate_maintenance_grant(marker, grant, MAINTENANCE_GRANT_FINISHED); !valid)
        return valid;
    auto const path = maintenance_marker_path(root, marker.template_id);
    if (!path)
        return std::unexpected(path.error());
    // An empty rejection code never equals the constant, so a plain finished grant is not
    // retirable. The marker conditions show that no grant was ever accepted and no install proof
    // recorded, so there is no local work to undo.
    bool const retirable = grant.rejection_code == MAINTENANCE_TASK_OCCUPIED
        && marker.phase == MAINTENANCE_PHASE_REQUESTED && !marker.grant && !marker.install_proof;
    if (!retirable)
        return std::unexpected(guard_recovery_required());
    auto const template_dir = root / marker.template_id;
    // Two levels again: the outer fails when the journal cannot be looked up, the inner is false
    // when one exists. A journal means an install had begun to change files, so the operation must
    // not be written off.
    auto const no_journal = install_journal_absent(template_dir);
    if (!no_journal)
        return std::unexpected(no_journal.error());
    if (!*no_journal)
        return std::unexpected(guard_recovery_required());
    auto const on_disk = read_maintenance_marker(*path);
    if (!on_disk)
        return std::unexpected(on_disk.error());
    // Compares the whole marker, phase and proof included, so a marker that changed after the
    // caller read it is not retired on stale knowledge.
    if (*on_disk != marker)
        return std::unexpected(guard_recovery_required());
    std::error_code failed;
    bool const folder_exists = fs::is_directory(template_dir, failed); // links followed, as the rule asks
    if (folder_exists) {
        // A folder holding a different instance belongs to another installation, and a receipt for
        // this marker would misdescribe it. With no folder there is nothing to compare.
        auto const instance = native_instance_id(template_dir);
        if (!instance)
            return std::unexpected(instance.error());
        if (*instance != marker.template_instance_id)
            return std::unexpected(guard_recovery_required());
    }
    // For example, a rejected first install leaves no folder, so the last argument is true; a
    // rejected delete of an installed template still has its folder, so it is false. The receipt
    // is again written before the marker goes.
    if (auto recorded = record_maintenance_completion_with_reinstall(root, marker, !folder_exists); !recorded)
        return recorded;
    return remove_maintenance_marker(*path);
}

std::expected<ReservedMaintenance, std::string> reserve_template_maintenance(
    MaintenancePort const& port, TemplateMaintenanceIdentity identity, std::string_view template_id)
{
    auto root = current_template_root();
    if (!root)
        return std::unexpected(std::move(root.error()));
    auto marker_path = maintenance_marker_path(*root, template_id);
    if (!marker_path)
        return std::unexpected(std::move(marker_path.error()));
    std::optional<SettledNotifier> notifier;
    if (port.app)
        notifier = maintenance_settled_notifier(*port.app);
    // The reservation keeps its own copy of the path for the later erase, so moving marker_path
    // into the result below does not disturb it.
    auto reservation = reserve_maintenance_with_notification(*marker_path, std::move(notifier));
    if (!reservation)
        return std::unexpected(std::move(reservation.error()));
    return ReservedMaintenance {
        std::move(identity), std::move(*root), std::move(*marker_path), std::move(*reservation) };
}

std::expected<void, std::string> validate_prepared_install_identity(
    TemplateMaintenanceIdentity const& prepared, TemplateMaintenanceIdentity const& current)
{
    if (prepared != current)
        return std::unexpected(std::string(IDENTITY_CHANGED));
    return {};
}

std::expected<void, std::string> check_prepared_install_identity(TemplateMaintenanceIdentity const& prepared)
{
    // Reads the identity afresh, so a sign-out or account switch since the preparation is noticed.
    // A failure to read it is passed on as its own error, not as a changed identity.
    auto const current = mcp_editable_config::current_template_maintenance_identity();
    if (!current)
        return std::unexpected(current.error());
    return validate_prepared_install_identity(prepared, *current);
}

namespace {

// What begin keeps from its first steps.
using BeginContext = ReservedMaintenance;

// Picks the instance a new marker will name. An existing folder supplies its own identifier for
// either operation; without one, an install gets a fresh "tinst" reference, while a delete fails
// because there is nothing to delete.
std::expected<std::string, std::string> new_marker_instance_id(
    fs::path const& root, std::string_view template_id, std::string_view operation)
{
    auto const template_dir = root / template_id;
    auto const exists = install_directory_exists(template_dir);
    if (!exists)
        return std::unexpected(exists.error());
    if (*exists)
        return native_instance_id(template_dir);
    auto const journal = install_journal_path(template_dir);
    if (!journal)
        return std::unexpected(journal.error());
    auto const journal_kind = file_system::entry_kind(*journal);
    // A journal without its folder points to an install that was interrupted. Giving out a new
    // instance here would hide that state, so begin stops; a failed look counts the same.
    if (!journal_kind || *journal_kind != file_system::EntryKind::Missing)
        return std::unexpected(guard_recovery_required());
    if (operation == "install")
        return opaque_ref("tinst");
    return std::unexpected(std::string(MAINTENANCE_REF_INVALID));
}

// Steps 5 to 9: the marker written new, or the one found resumed.
std::expected<NativeMaintenanceMarker, std::string> recorded_or_resumed_marker(
    BeginContext const& context, std::string_view template_id, std::string_view operation)
{
    auto const look = file_system::entry_kind(context.marker_path);
    if (!look)
        return std::unexpected(guard_recovery_required());
    if (*look != file_system::EntryKind::Missing) {
        auto resumed = read_maintenance_marker(context.marker_path);
        if (!resumed)
            return std::unexpected(std::move(resumed.error()));
        // The path was derived from template_id, so a marker naming another template is in the
        // wrong place and must not be acted on.
        if (resumed->template_id != template_id)
            return std::unexpected(guard_recovery_required());
        auto const ended = settle_completed_marker(context.root, context.identity, context.marker_path, *resumed);
        if (!ended)
            return std::unexpected(ended.error());
        if (!*ended) {
            // An unfinished operation can be resumed only by the same kind of request from the
            // same user and company. For example, a delete that finds an unfinished install marker
            // fails and leaves that marker untouched.
            if (resumed->operation != operation || resumed->external_user_id != context.identity.cloud_external_user_id
                || resumed->company_id != context.identity.cloud_company_id)
                return std::unexpected(guard_recovery_required());
            return resumed;
        }
        // The marker's operation had ended and its marker is gone: this one is recorded anew.
    }
    auto instance = new_marker_instance_id(context.root, template_id, operation);
    if (!instance)
        return std::unexpected(std::move(instance.error()));
    NativeMaintenanceMarker marker {
        .operation_id = opaque_ref("maint"),
        .template_id = std::string(template_id),
        .template_instance_id = std::move(*instance),
        .operation = std::string(operation),
        .external_user_id = context.identity.cloud_external_user_id,
        .company_id = context.identity.cloud_company_id,
        .phase = std::string(MAINTENANCE_PHASE_REQUESTED),
        .grant = std::nullopt,
        .install_proof = std::nullopt,
    };
    // Written before the Gateway is asked, so if the process stops during the request, the next
    // begin resumes with the same operation identifier. The last argument is true only here, where
    // no marker exists; rewrites pass false.
    if (auto written = write_maintenance_marker(context.marker_path, marker, true); !written)
        return std::unexpected(std::move(written.error()));
    return marker;
}

std::expected<BeginContext, std::string> reserve_for_begin(MaintenancePort const& port, std::string_view template_id,
    std::string_view operation, std::optional<std::string_view> expected_user,
    std::optional<std::string_view> expected_company)
{
    // Rejects a bad directory name or operation before a path is built from it.
    if (!package::package_path::valid_template_directory_id(template_id) || (operation != "install" && operation != "delete"))
        return std::unexpected(std::string(PATH_INVALID));
    auto identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return std::unexpected(std::move(identity.error()));
    // An expectation that is not given is not checked. A mismatch is found before the path is
    // reserved, so it neither blocks other maintenance nor causes a settled event.
    if ((expected_user && *expected_user != identity->cloud_external_user_id)
        || (expected_company && *expected_company != identity->cloud_company_id))
        return std::unexpected(guard_recovery_required());
    return reserve_template_maintenance(port, std::move(*identity), template_id);
}

// The Gateway ended the operation already, so begin fails either way.
std::string settle_finished_begin(fs::path const& root, fs::path const& marker_path,
    NativeMaintenanceMarker const& marker, MaintenanceGrant const& grant)
{
    // The returned text is always an error for begin. With
    // "agent-core.template_lifecycle.task_occupied" the marker is retired and that code reaches
    // the caller; with any other code retiring fails, and its error is returned instead.
    if (grant.rejection_code) {
        if (auto retired = retire_rejected_maintenance(root, marker, grant); !retired)
            return retired.error();
        return *grant.rejection_code;
    }
    if (auto valid = validate_maintenance_grant(marker, grant, MAINTENANCE_GRANT_FINISHED); !valid)
        return valid.error();
    if (auto recorded = record_maintenance_completion(root, marker); !recorded)
        return recorded.error();
    if (auto removed = remove_maintenance_marker(marker_path); !removed)
        return removed.error();
    // Even when the receipt is written and the marker removed, the caller gets an error, because
    // the finished operation has no grant under which new work could run.
    return guard_recovery_required();
}

std::expected<TemplateMaintenanceGuard, std::string> begin_stages(MaintenancePort const& port,
    std::string_view template_id, std::string_view operation, std::optional<std::string_view> expected_user,
    std::optional<std::string_view> expected_company, InstallTrace& trace)
{
    trace.stage("maintenance.begin.reserve");
    // The context owns the reservation until it moves into the guard. Each early return before
    // that destroys it, which frees the path and sends the settled event if there is a notifier.
    auto context = reserve_for_begin(port, template_id, operation, expected_user, expected_company);
    if (!context)
        return std::unexpected(std::move(context.error()));
    auto marker = recorded_or_resumed_marker(*context, template_id, operation);
    if (!marker)
        return std::unexpected(std::move(marker.error()));

    trace.operation(marker->operation_id);
    trace.stage("maintenance.begin.core_request");
    auto const reply
        = request_template_control(port.control, "template.maintenance.begin", maintenance_request_params(*marker));
    if (!reply)
        return std::unexpected(reply.error());
    // A sign-out or switch while the Gateway answered: whatever the reads say now, the grant is not ours to use.
    if (!check_template_binding(context->identity, context->root, MAINTENANCE_RECOVERY_REQUIRED))
        return std::unexpected(guard_recovery_required());

    trace.stage("maintenance.begin.validate_receipt");
    auto const grant = read_maintenance_grant(*reply);
    if (!grant)
        return std::unexpected(guard_recovery_required());
    // Handled before the check for "active", which would turn a finished grant into a plain
    // recovery error and leave its marker unsettled.
    if (grant->state == MAINTENANCE_GRANT_FINISHED)
        return std::unexpected(settle_finished_begin(context->root, context->marker_path, *marker, *grant));
    if (auto valid = validate_maintenance_grant(*marker, *grant, MAINTENANCE_GRANT_ACTIVE); !valid)
        return std::unexpected(std::move(valid.error()));
    marker->grant = *grant;
    // Only "requested" moves on to "active". A resumed marker keeps its later phase, which is how
    // a "settled" one is still recognised below.
    if (marker->phase == MAINTENANCE_PHASE_REQUESTED)
        marker->phase = std::string(MAINTENANCE_PHASE_ACTIVE);

    // The marker path stays in the context, since the write below still needs it. From here on the
    // guard holds the reservation, and an error return releases it with the guard.
    TemplateMaintenanceGuard guard { std::move(context->root), std::move(context->identity), std::move(*marker),
        std::move(context->reservation) };
    trace.stage("maintenance.begin.persist_grant");
    if (auto current = guard.assert_current_identity(); !current)
        return std::unexpected(std::move(current.error()));
    // The grant must be on disk before the guard is used: checked_marker compares the stored grant
    // with the guard's, so mark_phase and finish would otherwise fail.
    if (auto written = write_maintenance_marker(context->marker_path, guard.marker, false); !written)
        return std::unexpected(std::move(written.error()));
    if (guard.marker.phase == MAINTENANCE_PHASE_SETTLED) {
        // A resumed operation whose tree change was complete: only the Gateway's finish was missing.
        auto finished = guard.finish(port.control);
        if (!finished)
            return std::unexpected(std::move(finished.error()));
        // A successful finish has removed the marker, so there is no granted operation to hand
        // back. This request did no work of its own, and the caller has to begin again.
        return std::unexpected(guard_recovery_required());
    }
    return guard;
}

} // namespace

std::expected<TemplateMaintenanceGuard, std::string> begin_template_maintenance(MaintenancePort const& port,
    std::string_view template_id, std::string_view operation, std::optional<std::string_view> expected_user,
    std::optional<std::string_view> expected_company)
{
    // Starts without an operation identifier, because that is known only once the marker is
    // written or resumed; begin_stages adds it then.
    InstallTrace trace { std::string(template_id) };
    auto result = begin_stages(port, template_id, operation, expected_user, expected_company, trace);
    trace.complete(result);
    return result;
}

} // namespace template_package_broker
