// The error codes of the template package broker. Every failure of the broker is one of these texts (a counted,
// size or depth error appends its details), passed on unchanged to the interface or the Gateway.
#pragma once

#include <cstddef>
#include <string_view>

namespace template_package_broker {

inline constexpr std::string_view STAGE_FAILED = "template.package.stage_failed";
inline constexpr std::string_view CANCELLED = "template.package.cancelled";
inline constexpr std::string_view CONNECTOR_VERIFIER_UNAVAILABLE = "template.package.connector_verifier_unavailable";
inline constexpr std::string_view INSTALL_CONFLICT = "template.package.install_conflict";
inline constexpr std::string_view MAINTENANCE_RECOVERY_REQUIRED = "template.package.maintenance_recovery_required";
inline constexpr std::string_view AUTHORING_RECOVERY_REQUIRED = "template.package.authoring_recovery_required";
inline constexpr std::string_view PATH_INVALID = "template.package.path_invalid";
inline constexpr std::string_view PATH_DEPTH_EXCEEDED = "template.package.path_depth_exceeded";
inline constexpr std::string_view MANIFEST_INVALID = "template.package.manifest_invalid";
inline constexpr std::string_view IMPORT_BASELINE_INVALID = "template.package.import_baseline_invalid";

// Package content read as JSON is nested at most this deep (the outermost value is level 1).
inline constexpr std::size_t MAX_PACKAGE_JSON_DEPTH = 128;

} // namespace template_package_broker
