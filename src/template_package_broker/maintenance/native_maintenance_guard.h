// The refusal of template work on a template with an unfinished maintenance: its marker
// ".<template folder name>.maintenance.json" beside the template folder. Only the marker's presence is looked at
// (without following a link); the marker itself is read by the maintenance records (maintenance_records.cpp),
// which implement this too. Any thread; no state.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace template_package_broker {

// Nothing when no marker stands there; "template.package.maintenance_recovery_required" for an entry of any kind
// or a failed look; "template.package.path_invalid" for a path without a parent or a UTF-8 last component.
[[nodiscard]] std::expected<void, std::string> ensure_no_native_maintenance(std::filesystem::path const& template_dir);

// How the builder asks; the export passes ensure_no_native_maintenance, tests their own.
using MaintenanceCheck = std::function<std::expected<void, std::string>(std::filesystem::path const&)>;

} // namespace template_package_broker
