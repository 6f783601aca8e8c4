// One maintenance operation (install or delete) of an installed template, as the backend and the Gateway both know
// it: the per-process reservation of the template's marker path (one maintenance per template, and the
// "template-maintenance-settled" event when it ends), the start that records or resumes the operation in its
// marker and obtains the Gateway's grant, and the guard through which the caller records its progress and ends the
// operation with a completion receipt. An operation the Gateway rejected because the template is busy is retired.
//
// Threads: begin and finish block on the Gateway's replies (call them from a pool or blocking task); the rest are
// short synchronous file steps on the caller's thread. RESERVATIONS is held for one look-up, insertion or removal,
// never across a wait or while the settled notifier runs. Every doubt is "template.package.maintenance_recovery_required";
// the grant's secrets reach no error text, log record or event.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "support/poisonable_mutex.h"
#include "template_package_broker/maintenance/maintenance_records.h"
#include "template_package_broker/foundation/template_binding.h"
#include "template_package_broker/gateway_link/template_control.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace shell {
class AppHandle;
}

namespace template_package_broker {

inline constexpr std::string_view MAINTENANCE_ACTIVE = "template.package.maintenance_active";
inline constexpr std::string_view MAINTENANCE_REF_INVALID = "template.package.ref_invalid";
inline constexpr std::string_view MAINTENANCE_SETTLED_EVENT = "template-maintenance-settled";
inline constexpr std::string_view MAINTENANCE_TASK_OCCUPIED = "agent-core.template_lifecycle.task_occupied";
inline constexpr std::string_view MAINTENANCE_GRANT_ACTIVE = "active";
inline constexpr std::string_view MAINTENANCE_GRANT_FINISHED = "finished";

using mcp_editable_config::TemplateMaintenanceIdentity;

using SettledNotifier = std::function<void()>;

namespace maintenance::maintenance_reservations {

// Reserved marker paths, each with whether its reservation carries the settled notifier (the pending listing
// reports those as running).
using Registry = PoisonableMutex<std::unordered_map<std::string, bool>>;
inline Registry RESERVATIONS;

} // namespace maintenance::maintenance_reservations

// One reserved marker path, shared by begin and every copy of its guard. The last holder's release removes the
// path from RESERVATIONS and then, outside the lock, calls the notifier once.
class MaintenanceReservation {
public:
    MaintenanceReservation(std::filesystem::path marker_path, std::optional<SettledNotifier> notifier);
    ~MaintenanceReservation();
    MaintenanceReservation(MaintenanceReservation const&) = delete;
    MaintenanceReservation& operator=(MaintenanceReservation const&) = delete;

    [[nodiscard]] std::filesystem::path const& marker_path() const { return m_marker_path; }

private:
    std::filesystem::path m_marker_path;
    std::optional<SettledNotifier> m_settled_notifier;
};

using SharedReservation = std::shared_ptr<MaintenanceReservation>;

// "template.package.maintenance_active" when the path is reserved already or the registry is poisoned; the
// notifier is then dropped uncalled.
[[nodiscard]] std::expected<SharedReservation, std::string> reserve_maintenance_with_notification(
    std::filesystem::path const& marker_path, std::optional<SettledNotifier> notifier);

// Emits "template-maintenance-settled" (no payload) to the interface; a failure to emit is ignored.
// NB: The handle is the application's, which outlives every maintenance.
[[nodiscard]] SettledNotifier maintenance_settled_notifier(shell::AppHandle& app);

// What a maintenance step needs from outside: the interface (for the settled event) and the Gateway.
struct MaintenancePort {
    shell::AppHandle* app = nullptr; // null: no settled event (tests of the bare mechanics)
    TemplateControlPort control {};
};

// A maintenance's hold on its template: the identity and template root it started under, the marker path, and
// the reservation of that path.
struct ReservedMaintenance {
    TemplateMaintenanceIdentity identity;
    std::filesystem::path root;
    std::filesystem::path marker_path;
    SharedReservation reservation;
};

// Reserves the marker path of `template_id` under the current template root, with the settled notifier when the
// port has an interface: "template.package.maintenance_active" while another holds it.
[[nodiscard]] std::expected<ReservedMaintenance, std::string> reserve_template_maintenance(
    MaintenancePort const& port, TemplateMaintenanceIdentity identity, std::string_view template_id);

// The grant fits the marker: same operation, template, instance and kind, both secrets non-empty, the expected
// state, and the secrets of a grant the marker already holds. The rejection code is not looked at.
[[nodiscard]] std::expected<void, std::string> validate_maintenance_grant(
    NativeMaintenanceMarker const& marker, MaintenanceGrant const& grant, std::string_view expected_state);

// The handle of a granted maintenance. Copies share the reservation; the template stays reserved until the last
// copy is gone. `marker` is the marker as written when the grant was stored; phase changes do not update it.
struct TemplateMaintenanceGuard {
    std::filesystem::path root;
    TemplateMaintenanceIdentity identity;
    NativeMaintenanceMarker marker;
    SharedReservation reservation;

    // The signed-in identity (revision, user, company) and the template root are still those of the start.
    [[nodiscard]] std::expected<void, std::string> assert_current_identity() const;
    // The marker on disk, which must still carry this operation's identifier and grant.
    [[nodiscard]] std::expected<NativeMaintenanceMarker, std::string> checked_marker() const;
    // Rewrites the marker on disk with the phase (not checked here).
    [[nodiscard]] std::expected<void, std::string> mark_phase(std::string_view phase) const;
    // Whether a failed install can still end normally: an install, "active", without proof or install journal.
    [[nodiscard]] std::expected<bool, std::string> can_finish_before_commit() const;
    // Asks the Gateway to finish, then writes the completion receipt and removes the marker (in that order, so an
    // interruption leaves both files, never neither), and flushes the root.
    [[nodiscard]] std::expected<void, std::string> finish(TemplateControlPort const& control) const;
};

// Records (or resumes) the operation in its marker and obtains the Gateway's grant. `expected_user` and
// `expected_company`, when given, must be the signed-in identity's.
[[nodiscard]] std::expected<TemplateMaintenanceGuard, std::string> begin_template_maintenance(MaintenancePort const& port,
    std::string_view template_id, std::string_view operation, std::optional<std::string_view> expected_user = std::nullopt,
    std::optional<std::string_view> expected_company = std::nullopt);

// Ends an operation the Gateway finished with "agent-core.template_lifecycle.task_occupied" before any work:
// only a "requested" marker without grant or proof, no install journal, the marker on disk unchanged and the
// installed instance (if any) the marker's. Writes the receipt (reinstall needed exactly when the folder is gone)
// and removes the marker.
[[nodiscard]] std::expected<void, std::string> retire_rejected_maintenance(
    std::filesystem::path const& root, NativeMaintenanceMarker const& marker, MaintenanceGrant const& grant);

// Whether a prepared install or staged package still belongs to the signed-in identity (same revision, user and
// company): "template.package.identity_changed" otherwise.
[[nodiscard]] std::expected<void, std::string> validate_prepared_install_identity(
    TemplateMaintenanceIdentity const& prepared, TemplateMaintenanceIdentity const& current);
[[nodiscard]] std::expected<void, std::string> check_prepared_install_identity(TemplateMaintenanceIdentity const& prepared);

// The request parameters {operation, operationId, templateId, templateInstanceId} of a marker.
[[nodiscard]] Json maintenance_request_params(NativeMaintenanceMarker const& marker);

// Removes the marker file; "template.package.maintenance_recovery_required" when that fails.
[[nodiscard]] std::expected<void, std::string> remove_maintenance_marker(std::filesystem::path const& marker_path);

// A marker whose operation already has its completion receipt (of this identity): the Gateway's finish was
// received and recorded, and only the marker's removal was cut short, so no new grant is needed to end it. Removes
// the marker (durably) and answers the receipt; nothing when the receipt is not this operation's, which leaves the
// marker for the Gateway to settle. `marker_path` is the marker's own path in `root`.
[[nodiscard]] std::expected<std::optional<MaintenanceRetryResult>, std::string> settle_completed_marker(
    std::filesystem::path const& root, TemplateMaintenanceIdentity const& identity,
    std::filesystem::path const& marker_path, NativeMaintenanceMarker const& marker);

} // namespace template_package_broker
