// The two files that carry a template's maintenance across crashes, beside its folder in the template root: the
// marker ".<templateId>.maintenance.json" (what is being done, for whom, how far it got, what the Gateway granted)
// and the completion receipt ".<templateId>.maintenance-completed.json" (that the last operation ended, and
// whether the template must be installed again). Every doubt about either file is the one error
// "template.package.maintenance_recovery_required".
// Both are written through a flushed temporary sibling ".maintenance_<32 hex>.tmp", created exclusively, without
// following a link, mode 0600: the first marker of an operation appears by link(2), so it is whole or absent and
// never replaces one that is there; later writes rename over the old file. Nothing under a final name is ever
// half written. The files hold the Gateway's grant secrets and are never logged.
// Blocking file work on the caller's worker; no locks (one maintenance per template is the reservations' job).
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/installed/installed_tree.h"
#include "template_package_broker/maintenance/maintenance_grant.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::uint64_t MAX_MAINTENANCE_MARKER_BYTES = 16'384;
inline constexpr std::uint64_t MAX_MAINTENANCE_RECEIPT_BYTES = 4'096;

inline constexpr std::string_view MAINTENANCE_PHASE_REQUESTED = "requested";
inline constexpr std::string_view MAINTENANCE_PHASE_ACTIVE = "active";
inline constexpr std::string_view MAINTENANCE_PHASE_MUTATING = "mutating";
inline constexpr std::string_view MAINTENANCE_PHASE_SETTLED = "settled";

struct NativeMaintenanceMarker {
    std::uint8_t schema_version = 1;
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string operation; // "install" or "delete"
    std::string external_user_id;
    std::string company_id;
    std::string phase; // one of the four phases above
    std::optional<MaintenanceGrant> grant;
    std::optional<InstallRecoveryProof> install_proof;

    bool operator==(NativeMaintenanceMarker const&) const = default;
};

struct MaintenanceCompletion {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string operation;
    std::string external_user_id;
    std::string company_id;
    bool requires_reinstall = false;

    bool operator==(MaintenanceCompletion const&) const = default;
};

// What a receipt tells a retry: `status` is always "recovered".
struct MaintenanceRetryResult {
    std::string status = "recovered";
    std::string operation;
    bool requires_reinstall = false;

    bool operator==(MaintenanceRetryResult const&) const = default;
};

// {"status","operation","requiresReinstall"}, for the interface.
[[nodiscard]] OrderedJson maintenance_retry_result_json(MaintenanceRetryResult const& result);

// "." + name + ".maintenance.json", the marker's file name for a template folder name (not checked).
[[nodiscard]] std::string maintenance_marker_file_name(std::string_view template_folder_name);

// root / marker or receipt name; "template.package.path_invalid" for an identifier that is not a template folder
// name (a device name such as "con" included).
[[nodiscard]] std::expected<std::filesystem::path, std::string> maintenance_marker_path(
    std::filesystem::path const& root, std::string_view template_id);
[[nodiscard]] std::expected<std::filesystem::path, std::string> maintenance_completion_path(
    std::filesystem::path const& root, std::string_view template_id);

// The compact JSON of each record, keys in their declared order; the marker always writes `grant` and
// `installProof`, as null when absent.
[[nodiscard]] std::string maintenance_marker_json(NativeMaintenanceMarker const& marker);
[[nodiscard]] std::string maintenance_completion_json(MaintenanceCompletion const& completion);

// The strict readers of the file texts (no size limit here; the file readers apply theirs). Nothing when the text
// is not a valid record: unknown, repeated, mistyped or missing keys (only the marker's `grant` and `installProof`
// may be missing or null), or a marker failing its field rules.
[[nodiscard]] std::optional<NativeMaintenanceMarker> parse_maintenance_marker(std::string_view text);
[[nodiscard]] std::optional<MaintenanceCompletion> parse_maintenance_completion(std::string_view text);

// The validated marker at `path`: a regular file (no link, no folder) of at most 16384 bytes. A missing file is an
// error too; callers that allow absence look first.
[[nodiscard]] std::expected<NativeMaintenanceMarker, std::string> read_maintenance_marker(
    std::filesystem::path const& path);

// Writes the marker crash-safely. `create_new`: the first write of an operation, which fails with
// "template.package.maintenance_recovery_required" when anything stands at `path` and leaves that untouched;
// otherwise the marker is replaced. "template.package.path_invalid" without a parent folder,
// "template.package.stage_failed" when that folder cannot be created.
[[nodiscard]] std::expected<void, std::string> write_maintenance_marker(
    std::filesystem::path const& path, NativeMaintenanceMarker const& marker, bool create_new);

// True exactly for an install that had not settled: its installed tree cannot be trusted.
[[nodiscard]] bool maintenance_requires_reinstall(NativeMaintenanceMarker const& marker);

// Writes (or replaces) the receipt of the marker's template, `requiresReinstall` by the rule above or as given.
[[nodiscard]] std::expected<void, std::string> record_maintenance_completion(
    std::filesystem::path const& root, NativeMaintenanceMarker const& marker);
[[nodiscard]] std::expected<void, std::string> record_maintenance_completion_with_reinstall(
    std::filesystem::path const& root, NativeMaintenanceMarker const& marker, bool requires_reinstall);

// The receipt of `template_id`, which must name this operation and instance and the identity (byte-wise); its
// `operation` is reported, not compared. The path error unchanged, else
// "template.package.maintenance_recovery_required" for anything wrong.
[[nodiscard]] std::expected<MaintenanceRetryResult, std::string> completion_receipt(std::filesystem::path const& root,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::string_view operation_id,
    std::string_view template_id, std::string_view template_instance_id);

} // namespace template_package_broker
