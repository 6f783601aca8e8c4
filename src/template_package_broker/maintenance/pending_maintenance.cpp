/*
 * Lists the unfinished maintenances of the current identity and resumes one of them on request.
 * The listing reads the marker files in the template root, merges in the operations the Gateway
 * still holds, and sorts the result. A retry reserves the template, compares its marker with the
 * request and answers from the receipt if the operation has already ended. Otherwise it asks the
 * Gateway to begin again, stores the returned grant in the marker, does whatever file work the
 * operation and phase still need, and finishes. The grant must be on disk before that work starts,
 * so that a further crash can again be resumed from the marker.
 */
#include "template_package_broker/maintenance/pending_maintenance.h"

#include "file_system/file_system.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/installed/install_journal.h"
#include "template_package_broker/installed/installed_tree.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/maintenance/template_deletion.h"

#include <algorithm>
#include <array>
#include <optional>

namespace template_package_broker {

namespace fs = std::filesystem;

// This must equal the ending used by the marker's path functions. Receipts end in
// ".maintenance-completed.json" and therefore do not match.
static constexpr std::string_view PENDING_MARKER_SUFFIX = ".maintenance.json";

static std::string pending_recovery_required() { return std::string(MAINTENANCE_RECOVERY_REQUIRED); }

static bool is_maintenance_operation(std::string_view operation) { return operation == "install" || operation == "delete"; }

OrderedJson pending_maintenance_list_json(PendingMaintenanceList const& list)
{
    auto operations = OrderedJson::array();
    for (auto const& row : list.operations)
        operations.push_back(OrderedJson { { "operationId", row.operation_id }, { "templateId", row.template_id },
            { "templateInstanceId", row.template_instance_id }, { "operation", row.operation },
            { "phase", row.phase }, { "recoverable", row.recoverable }, { "running", row.running } });
    // The revision travels with the rows because reserve_for_retry compares it with the one a
    // retry expects, and refuses the retry when the identity has changed in between.
    return OrderedJson { { "identityRevision", list.identity_revision }, { "operations", std::move(operations) } };
}

std::optional<std::vector<CorePendingMaintenance>> read_core_pending_maintenances(Json const& value)
{
    // The reply must be an object with the single member "operations". An empty array there is a
    // valid answer and gives an empty list, while any other shape gives nothing, which the caller
    // treats as an error.
    if (!value.is_object() || value.size() != 1 || !value.contains("operations") || !value["operations"].is_array())
        return std::nullopt;
    static constexpr std::array<char const*, 5> KEYS { "operationId", "templateId", "templateInstanceId", "operation",
        "state" };
    std::vector<CorePendingMaintenance> rows;
    for (auto const& element : value["operations"]) {
        // Five members in all, together with the five lookups below, leave no room for an unknown
        // key. The texts are then passed on by position, so KEYS must keep the member order of
        // CorePendingMaintenance.
        if (!element.is_object() || element.size() != KEYS.size())
            return std::nullopt;
        std::array<std::string, KEYS.size()> texts;
        for (std::size_t at = 0; at < KEYS.size(); ++at) {
            auto const found = element.find(KEYS[at]);
            if (found == element.end() || !found->is_string())
                return std::nullopt;
            texts[at] = found->get<std::string>();
        }
        rows.push_back({ std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]),
            std::move(texts[4]) });
    }
    return rows;
}

// The template identifier in a marker's file name, or nothing for a name that is no marker's.
static std::optional<std::string_view> marker_name_template_id(std::string_view name)
{
    // The extra 1 keeps the bare name ".maintenance.json" out. It has 17 characters, the suffix's
    // own length, so the count below would be 17 - 1 - 17, wrap round, and yield
    // "maintenance.json" as an identifier.
    if (name.size() < PENDING_MARKER_SUFFIX.size() + 1 || !utf8::is_valid(name) || !name.starts_with('.')
        || !name.ends_with(PENDING_MARKER_SUFFIX))
        return std::nullopt;
    // For ".acme.maintenance.json", 22 characters, this takes 22 - 1 - 17 = 4 characters from
    // position 1: "acme". The result is a view into the given name and must not outlive it.
    return name.substr(1, name.size() - 1 - PENDING_MARKER_SUFFIX.size());
}

std::expected<std::vector<PendingMaintenance>, std::string> list_native_maintenance(
    fs::path const& root, std::string_view external_user_id, std::string_view company_id)
{
    auto const root_kind = file_system::entry_kind(root);
    if (!root_kind)
        return std::unexpected(pending_recovery_required());
    // A root that does not exist yet holds no markers, so the list is empty. A root that cannot be
    // looked at is an error, because markers might be hidden behind it.
    if (*root_kind == file_system::EntryKind::Missing)
        return std::vector<PendingMaintenance> {};
    auto const entries = file_system::list_directory(root);
    if (!entries)
        return std::unexpected(pending_recovery_required());
    std::vector<PendingMaintenance> rows;
    for (auto const& entry : *entries) {
        auto const template_id = marker_name_template_id(entry.name);
        if (!template_id)
            continue;
        // A file that is named like a marker but carries an unusable identifier fails the whole
        // listing. Skipping it would hide an operation that may still be open.
        if (!package::package_path::valid_template_directory_id(*template_id))
            return std::unexpected(pending_recovery_required());
        auto const path = root / entry.name;
        auto const marker = read_maintenance_marker(path);
        if (!marker)
            return std::unexpected(marker.error());
        // The name inside the marker must agree with its file name, and the marker must belong to
        // the given user and company. One that does not fails the whole listing rather than being
        // left out of it.
        if (marker->template_id != *template_id || marker->external_user_id != external_user_id
            || marker->company_id != company_id)
            return std::unexpected(pending_recovery_required());
        // The answer has two layers. An empty outer value means the reservations could not be
        // consulted, an empty inner one that nobody holds this marker's path, and otherwise the
        // inner bool is what the row reports as running. The key is the path's native text, so it
        // must be spelled as it was when reserved.
        auto const reserved = maintenance::maintenance_reservations::RESERVATIONS.with_locked(
            [&](auto& reservations) -> std::optional<bool> {
                auto const found = reservations.find(path.native());
                if (found == reservations.end())
                    return std::nullopt;
                return found->second;
            });
        if (!reserved)
            return std::unexpected(pending_recovery_required());
        // Only an install caught at "mutating" without a proof is not retryable, since nothing
        // then tells which tree is installed. At "active" the same install is retryable. The retry
        // refuses by the same condition, unprovable_install, and the two must stay in step.
        bool const retryable = marker->operation == "delete" || marker->phase != MAINTENANCE_PHASE_MUTATING
            || marker->install_proof.has_value();
        // Any reservation makes the row not recoverable, even one whose value is false. Such a row
        // is then shown as neither recoverable nor running.
        rows.push_back({ marker->operation_id, marker->template_id, marker->template_instance_id, marker->operation,
            marker->phase, !reserved->has_value() && retryable, reserved->value_or(false) });
    }
    return rows;
}

static bool valid_core_row(CorePendingMaintenance const& row)
{
    return valid_snapshot_id(row.operation_id) && valid_snapshot_id(row.template_instance_id)
        && package::package_path::valid_template_directory_id(row.template_id) && is_maintenance_operation(row.operation)
        && row.state == "active";
}

std::expected<void, std::string> merge_core_maintenance(
    std::vector<PendingMaintenance>& rows, std::vector<CorePendingMaintenance> core)
{
    // One invalid row fails the merge. By then `rows` may already hold earlier additions, so a
    // caller has to drop the list on an error, as the listing below does.
    for (auto& row : core) {
        if (!valid_core_row(row))
            return std::unexpected(pending_recovery_required());
        auto const same_template
            = std::ranges::find_if(rows, [&](PendingMaintenance const& known) { return known.template_id == row.template_id; });
        // When disk and Gateway name the same operation, the disk's row is kept alone, because it
        // knows the phase and whether a retry can work.
        if (same_template != rows.end()) {
            if (same_template->operation_id == row.operation_id
                && same_template->template_instance_id == row.template_instance_id
                && same_template->operation == row.operation)
                continue;
            // Two operations on one template: neither is safe to retry until the Gateway and the disk agree.
            same_template->recoverable = false;
            same_template->running = false;
        }
        // An operation known to the Gateway but without a matching marker is not recoverable here,
        // since a retry works from the marker on disk. The push can reallocate `rows` and
        // invalidate same_template, so the known row has to be changed before it.
        rows.push_back({ std::move(row.operation_id), std::move(row.template_id), std::move(row.template_instance_id),
            std::move(row.operation), std::string(MAINTENANCE_PHASE_CORE_PENDING), false, false });
    }
    // The directory's order does not show in the result. Rows with equal identifiers keep their
    // order, the disk's row before the Gateway's.
    std::ranges::stable_sort(rows, [](PendingMaintenance const& left, PendingMaintenance const& right) {
        if (left.template_id != right.template_id)
            return left.template_id < right.template_id;
        return left.operation_id < right.operation_id;
    });
    return {};
}

std::expected<PendingMaintenanceList, std::string> template_package_broker_list_pending_maintenance(
    MaintenancePort const& port)
{
    // Root and identity are taken once and used throughout, so each row is judged against the same
    // user, company and folder.
    auto const bound = current_template_binding();
    if (!bound)
        return std::unexpected(bound.error());
    auto const reply = request_template_control(port.control, "template.maintenance.list", Json::object());
    if (!reply)
        return std::unexpected(reply.error());
    auto rows = list_native_maintenance(bound->root, bound->identity.cloud_external_user_id, bound->identity.cloud_company_id);
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    auto core = read_core_pending_maintenances(*reply);
    if (!core)
        return std::unexpected(pending_recovery_required());
    if (auto merged = merge_core_maintenance(*rows, std::move(*core)); !merged)
        return std::unexpected(std::move(merged.error()));
    // The identity or root may have changed while the Gateway was asked and the folder read. The
    // second check keeps rows gathered for one identity from being returned under another.
    if (auto same = check_template_binding(bound->identity, bound->root, MAINTENANCE_RECOVERY_REQUIRED); !same)
        return std::unexpected(std::move(same.error()));
    return PendingMaintenanceList { bound->identity.cloud_identity_revision, std::move(*rows) };
}

namespace {

// The file work of a resumed install: the recovery proof tells which tree is installed, hence the phase.
std::expected<void, std::string> recover_install_task(TemplateMaintenanceGuard const& guard)
{
    // The identity is checked before the tree is touched, so a changed one stops the recovery with
    // the files as they were.
    if (auto current = guard.assert_current_identity(); !current)
        return current;
    if (!guard.marker.install_proof)
        return std::unexpected(pending_recovery_required());
    // The phase is written only after the recovery has succeeded. If it fails, the marker stays at
    // "mutating" and a later retry comes back to this task.
    auto const phase = recover_proven_install(guard.root / guard.marker.template_id, *guard.marker.install_proof);
    if (!phase)
        return std::unexpected(phase.error());
    return guard.mark_phase(*phase);
}

// Runs a task of a retry; a task that throws leaves the doubt the marker stands for.
template <class Task>
std::expected<void, std::string> run_retry_task(TemplateMaintenanceGuard guard, Task task)
{
    try {
        return task(guard);
    } catch (...) { // NB: the edge of the task: whatever it threw, the marker now stands for the doubt
        return std::unexpected(pending_recovery_required());
    }
}

bool valid_retry_arguments(MaintenanceRetryRequest const& request)
{
    return valid_snapshot_id(request.operation_id) && package::package_path::valid_template_directory_id(request.template_id)
        && valid_snapshot_id(request.template_instance_id);
}

using RetryContext = ReservedMaintenance;

std::expected<MaintenanceRetryResult, std::string> receipt_of(
    RetryContext const& context, MaintenanceRetryRequest const& request)
{
    // Each ending is answered from the receipt on disk rather than from values in memory, so a
    // retry reports success only when the ending has really been recorded.
    return completion_receipt(
        context.root, context.identity, request.operation_id, request.template_id, request.template_instance_id);
}

// Steps 9 to 18, once the Gateway answered the resumed begin.
std::expected<MaintenanceRetryResult, std::string> resume_with_grant(MaintenancePort const& port,
    RetryContext& context, MaintenanceRetryRequest const& request, NativeMaintenanceMarker marker, Json const& reply)
{
    auto const grant = read_maintenance_grant(reply);
    if (!grant)
        return std::unexpected(pending_recovery_required());
    // Finished means the Gateway has closed the operation already, so no file work is done in this
    // branch and only the local records are brought to their end.
    if (grant->state == MAINTENANCE_GRANT_FINISHED) {
        // A rejected operation takes its own way out, without validate_maintenance_grant. The
        // answer still comes from the receipt, so one must be in place once the marker is retired.
        if (grant->rejection_code) {
            if (auto retired = retire_rejected_maintenance(context.root, marker, *grant); !retired)
                return std::unexpected(std::move(retired.error()));
            return receipt_of(context, request);
        }
        if (auto valid = validate_maintenance_grant(marker, *grant, MAINTENANCE_GRANT_FINISHED); !valid)
            return std::unexpected(std::move(valid.error()));
        // The receipt comes before the removal of the marker. A crash between the two leaves both
        // files, and the next retry still has something to go by. The other order could leave
        // neither. An install whose marker still says "mutating" is recorded here as needing a
        // reinstall.
        if (auto recorded = record_maintenance_completion(context.root, marker); !recorded)
            return std::unexpected(std::move(recorded.error()));
        if (auto removed = remove_maintenance_marker(context.marker_path); !removed)
            return std::unexpected(std::move(removed.error()));
        return receipt_of(context, request);
    }
    if (auto valid = validate_maintenance_grant(marker, *grant, MAINTENANCE_GRANT_ACTIVE); !valid)
        return std::unexpected(std::move(valid.error()));
    // The grant is stored only after it has been validated against the marker. The phase moves
    // only from "requested" to "active": raising nothing else matters, because a "mutating" set
    // back to "active" would skip the install recovery below.
    marker.grant = *grant;
    if (marker.phase == MAINTENANCE_PHASE_REQUESTED)
        marker.phase = std::string(MAINTENANCE_PHASE_ACTIVE);
    if (auto written = write_maintenance_marker(context.marker_path, marker, false); !written)
        return std::unexpected(std::move(written.error()));

    // The marker is moved into the guard here, so code from this point on must read guard.marker.
    TemplateMaintenanceGuard const guard { context.root, context.identity, std::move(marker), context.reservation };
    // Success is the starting value because some cases need no file work: an install at "active"
    // or "settled" and a delete at "settled" go straight on to finish. A delete at "active" or
    // "mutating" runs the deletion, and an install at "mutating" the recovery.
    std::expected<void, std::string> worked {};
    if (guard.marker.operation == "install" && guard.marker.phase == MAINTENANCE_PHASE_MUTATING)
        worked = run_retry_task(guard, recover_install_task);
    else if (guard.marker.operation == "delete" && guard.marker.phase != MAINTENANCE_PHASE_SETTLED)
        worked = run_retry_task(guard, delete_maintained_template);
    // On failure the function leaves before finish, so the operation is not reported as ended and
    // can be retried.
    if (!worked)
        return std::unexpected(std::move(worked.error()));
    // A crash before the journal was linked leaves a staged tree that no recovery names; the reservation is held.
    if (guard.marker.operation == "install")
        remove_unjournaled_partials(guard.root / guard.marker.template_id);
    if (auto finished = guard.finish(port.control); !finished)
        return std::unexpected(std::move(finished.error()));
    return receipt_of(context, request);
}

std::expected<RetryContext, std::string> reserve_for_retry(MaintenancePort const& port, MaintenanceRetryRequest const& request)
{
    // The arguments are checked first because the template identifier becomes part of a path once
    // the template is reserved.
    if (!valid_retry_arguments(request))
        return std::unexpected(std::string(PATH_INVALID));
    auto identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return std::unexpected(std::move(identity.error()));
    // The caller chose this operation from a list made under a certain identity revision. If the
    // revision has moved on, the choice may no longer hold, and the retry stops before it reserves
    // anything.
    if (identity->cloud_identity_revision != request.expected_identity_revision)
        return std::unexpected(pending_recovery_required());
    return reserve_template_maintenance(port, std::move(*identity), request.template_id);
}

} // namespace

std::expected<MaintenanceRetryResult, std::string> template_package_broker_retry_maintenance(
    MaintenancePort const& port, MaintenanceRetryRequest const& request)
{
    // The reservation comes before the first look at the marker, so that what is read below is not
    // being changed by another maintenance of the same template.
    auto context = reserve_for_retry(port, request);
    if (!context)
        return std::unexpected(std::move(context.error()));
    auto const look = file_system::entry_kind(context->marker_path);
    if (!look)
        return std::unexpected(pending_recovery_required());
    if (*look == file_system::EntryKind::Missing)
        return receipt_of(*context, request); // ended before: the receipt answers, the Gateway is not asked
    auto marker = read_maintenance_marker(context->marker_path);
    if (!marker)
        return std::unexpected(std::move(marker.error()));
    // The request and the current identity must both agree with the marker. Otherwise a stale
    // request could resume a different operation that has since been started on the template.
    bool const matches = marker->operation_id == request.operation_id && marker->template_id == request.template_id
        && marker->template_instance_id == request.template_instance_id
        && marker->external_user_id == context->identity.cloud_external_user_id
        && marker->company_id == context->identity.cloud_company_id;
    bool const unprovable_install
        = marker->operation == "install" && marker->phase == MAINTENANCE_PHASE_MUTATING && !marker->install_proof;
    if (!matches || unprovable_install)
        return std::unexpected(pending_recovery_required());
    // The result has two layers: a failed outer one is an error, an empty inner one means the
    // operation is still open, and a filled one is the finished answer, hence the double
    // dereference below.
    auto const ended = settle_completed_marker(context->root, context->identity, context->marker_path, *marker);
    if (!ended)
        return std::unexpected(ended.error());
    if (*ended)
        return **ended; // finished and recorded before: the Gateway is not asked for a grant again

    // The request does not name the operation, so it is taken from the marker. The identifiers are
    // those of the original operation, which makes this a resumption and not a new maintenance.
    Json params { { "operationId", request.operation_id }, { "templateId", request.template_id },
        { "templateInstanceId", request.template_instance_id }, { "operation", marker->operation } };
    auto const reply = request_template_control(port.control, "template.maintenance.begin", std::move(params));
    if (!reply)
        return std::unexpected(reply.error());
    // Waiting for the reply leaves time for the identity or root to change. The check stands
    // before resume_with_grant, so a grant obtained for one identity is not written into the
    // marker under another.
    if (auto same = check_template_binding(context->identity, context->root, MAINTENANCE_RECOVERY_REQUIRED); !same)
        return std::unexpected(std::move(same.error()));
    return resume_with_grant(port, *context, request, std::move(*marker), *reply);
}

} // namespace template_package_broker
