// Unfinished maintenance operations of the signed-in identity: the listing joins the markers in the template root
// with the operations the Gateway still reports as active and says of each whether it can be retried now and
// whether it runs in this process; the retry drives one listed operation to its end (resume with the Gateway,
// finish the half-done file work, finish the maintenance) and answers from its completion receipt.
// Both refuse to answer when the identity or template root changes while they wait for the Gateway. One bad
// marker or one bad Gateway row fails the whole listing. Block on the Gateway and the disk: pool or blocking task.
#pragma once

#include "template_package_broker/maintenance/maintenance_guard.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

inline constexpr std::string_view MAINTENANCE_PHASE_CORE_PENDING = "core_pending";

struct PendingMaintenance {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string operation;
    std::string phase; // the marker's, or "core_pending" for a row only the Gateway reports
    bool recoverable = false;
    bool running = false;

    bool operator==(PendingMaintenance const&) const = default;
};

struct PendingMaintenanceList {
    std::uint64_t identity_revision = 0;
    std::vector<PendingMaintenance> operations;
};

// One row of the Gateway's "template.maintenance.list" reply.
struct CorePendingMaintenance {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string operation;
    std::string state;
};

[[nodiscard]] OrderedJson pending_maintenance_list_json(PendingMaintenanceList const& list);

// {"operations":[{five string keys}...]} exactly; nothing for any other form.
[[nodiscard]] std::optional<std::vector<CorePendingMaintenance>> read_core_pending_maintenances(Json const& value);

// The rows of the markers in `root`, in directory order. A missing root is an empty list.
[[nodiscard]] std::expected<std::vector<PendingMaintenance>, std::string> list_native_maintenance(
    std::filesystem::path const& root, std::string_view external_user_id, std::string_view company_id);

// Adds the Gateway's rows the markers do not already show (a conflicting marker row loses its flags), then sorts
// by template and operation identifier, byte-wise and stable.
[[nodiscard]] std::expected<void, std::string> merge_core_maintenance(
    std::vector<PendingMaintenance>& rows, std::vector<CorePendingMaintenance> core);

[[nodiscard]] std::expected<PendingMaintenanceList, std::string> template_package_broker_list_pending_maintenance(
    MaintenancePort const& port);

struct MaintenanceRetryRequest {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::uint64_t expected_identity_revision = 0;
};

[[nodiscard]] std::expected<MaintenanceRetryResult, std::string> template_package_broker_retry_maintenance(
    MaintenancePort const& port, MaintenanceRetryRequest const& request);

} // namespace template_package_broker
