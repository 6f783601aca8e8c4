// The signed-in cloud identity that MCP configuration files and template work are bound to, as the interface
// reports it inside the configuration snapshot. The identity changes in two phases around the Gateway's own
// commit: begin, send the snapshot and wait, then confirm (committed) or abort (time-out, closed, refused). Only a
// confirmed identity is ever handed out; while a transition is open, or after one was aborted, the identity is not
// ready, so nothing is bound to an identity the Gateway does not share. Nothing is persisted.
//
// Any thread. Every operation holds the state's lock from its first read to its last write and does no I/O
// under it. Failures are the exact English texts below, for the caller to wrap.
#pragma once

#include "support/json.h"
#include "support/poisonable_mutex.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mcp_editable_config {

inline constexpr std::string_view AUTHENTICATED_PHASE = "authenticated";

inline constexpr std::string_view REVISION_NOT_POSITIVE = "cloudIdentityRevision must be a positive integer";
inline constexpr std::string_view AUTH_PHASE_REQUIRED = "cloudAuthPhase is required";
// required_string's failure is the key's name followed by this.
inline constexpr std::string_view MUST_BE_A_STRING = " must be a string";
inline constexpr std::string_view TRANSITION_STALE = "cloud identity transition is stale";
inline constexpr std::string_view CONFIRMATION_MISMATCH = "cloud identity transition confirmation does not match";
inline constexpr std::string_view ABORT_MISMATCH = "cloud identity transition abort does not match";
inline constexpr std::string_view IDENTITY_LOCK_UNAVAILABLE = "cloud identity snapshot lock is unavailable";
inline constexpr std::string_view NOT_READY_FOR_MCP = "Current identity is not ready for MCP configuration editing.";
inline constexpr std::string_view NOT_READY_FOR_MAINTENANCE = "Current identity is not ready for template maintenance.";

struct CloudIdentitySnapshot {
    std::uint64_t cloud_identity_revision { 0 }; // at least 1; the interface raises it for every identity change
    std::string cloud_auth_phase {};             // trimmed, never empty; only "authenticated" is signed in
    std::string cloud_external_user_id {};       // trimmed, may be empty
    std::string cloud_company_id {};             // trimmed, may be empty

    friend bool operator==(CloudIdentitySnapshot const&, CloudIdentitySnapshot const&) = default;
};

// The snapshot under its JSON keys (cloudIdentityRevision, cloudAuthPhase, cloudExternalUserId, cloudCompanyId).
[[nodiscard]] Json to_json(CloudIdentitySnapshot const& snapshot);

// What template work is bound to: compare the three fields one by one before and after a long step.
struct TemplateMaintenanceIdentity {
    std::uint64_t cloud_identity_revision { 0 };
    std::string cloud_external_user_id {};
    std::string cloud_company_id {};

    friend bool operator==(TemplateMaintenanceIdentity const&, TemplateMaintenanceIdentity const&) = default;
};

// `pending` and `aborted` are never both present.
struct CloudIdentityState {
    std::optional<CloudIdentitySnapshot> committed {}; // the only snapshot ever handed out
    std::optional<CloudIdentitySnapshot> pending {};   // begun, not yet confirmed or aborted
    std::optional<CloudIdentitySnapshot> aborted {};   // last aborted; a late confirmation may still commit it
};

using CloudIdentityCell = PoisonableMutex<CloudIdentityState>;

// CLOUD_IDENTITY_SNAPSHOT, the process-wide state: empty on first use, never destroyed. The operations below
// default to it; tests pass a cell of their own.
[[nodiscard]] CloudIdentityCell& cloud_identity_snapshot_state();

// Reads the four keys of the configuration object (other keys are ignored). Checks in key order, the first
// failure wins: the revision must be a JSON integer in 1..2^64-1 (REVISION_NOT_POSITIVE otherwise, also for
// floats and digit strings), the phase a string not blank after trimming, user and company strings.
[[nodiscard]] std::expected<CloudIdentitySnapshot, std::string> parse_cloud_identity_snapshot(Json const& config);

// The key's string value trimmed of Unicode white space, or "<key> must be a string" when missing or not a string.
[[nodiscard]] std::expected<std::string, std::string> required_string(Json const& object, std::string_view key);

// Installs the snapshot as pending unless a pending, aborted or committed snapshot of the same or a later
// revision makes it stale (TRANSITION_STALE); beginning the pending snapshot again, or the committed one while
// nothing is pending, changes nothing. A failure changes nothing and drops the snapshot.
[[nodiscard]] std::expected<void, std::string> begin_cloud_identity_transition(
    CloudIdentitySnapshot snapshot, CloudIdentityCell& cell = cloud_identity_snapshot_state());

// Commits the pending snapshot, or an aborted one that the Gateway committed late; confirming the committed one
// again with nothing pending is a no-op. Anything else fails with CONFIRMATION_MISMATCH.
[[nodiscard]] std::expected<void, std::string> confirm_cloud_identity_transition(
    CloudIdentitySnapshot const& snapshot, CloudIdentityCell& cell = cloud_identity_snapshot_state());

// Moves the pending snapshot to aborted; anything else fails with ABORT_MISMATCH.
[[nodiscard]] std::expected<void, std::string> abort_cloud_identity_transition(
    CloudIdentitySnapshot const& snapshot, CloudIdentityCell& cell = cloud_identity_snapshot_state());

// A copy of the committed snapshot when no transition is open or aborted, else NOT_READY_FOR_MCP.
[[nodiscard]] std::expected<CloudIdentitySnapshot, std::string> current_cloud_identity_snapshot(
    CloudIdentityCell& cell = cloud_identity_snapshot_state());

// The committed identity when it is signed in ("authenticated"): the snapshot's failure unchanged, else
// NOT_READY_FOR_MAINTENANCE.
[[nodiscard]] std::expected<TemplateMaintenanceIdentity, std::string> current_template_maintenance_identity(
    CloudIdentityCell& cell = cloud_identity_snapshot_state());

} // namespace mcp_editable_config
