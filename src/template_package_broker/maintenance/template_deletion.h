// The user's deletion of an installed template: only as a granted "delete" maintenance, so the Gateway can refuse
// while an agent uses the template, and the marker records each step for a retry after a crash. The folder is
// removed by the no-follow walker of the file-system layer: a link inside is removed, its target left alone.
// Blocks on the Gateway and the disk: call from a pool or blocking task.
#pragma once

#include "template_package_broker/maintenance/maintenance_guard.h"

#include <expected>
#include <string>
#include <string_view>

namespace template_package_broker {

// The file work of a granted deletion: marker "mutating", the folder removed (when present and the granted
// instance), marker "settled". Tolerates a folder already gone and, for an operation that was already "mutating"
// when the guard was obtained, a folder that lost its "template-instance.json".
[[nodiscard]] std::expected<void, std::string> delete_maintained_template(TemplateMaintenanceGuard const& guard);

// The interface command: `existing_file_path` must be the template's own "TEMPLATE.md" or "WORKFLOW.md". Null on
// success. A failure after the start leaves the marker for the pending listing and retry.
[[nodiscard]] std::expected<void, std::string> template_package_broker_delete_v2(
    MaintenancePort const& port, std::string_view template_id, std::string_view existing_file_path);

} // namespace template_package_broker
