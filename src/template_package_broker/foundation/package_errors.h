// The error codes of the template package broker. Every failure of the broker is one of these texts (a counted,
// size or depth error appends its details), passed on unchanged to the interface or the Gateway.
#pragma once

#include "support/str_cat.h"
#include "support/system_error.h"

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::string_view STAGE_FAILED = "template.package.stage_failed";
inline constexpr std::string_view CANCELLED = "template.package.cancelled";
inline constexpr std::string_view IDENTITY_CHANGED = "template.package.identity_changed";
inline constexpr std::string_view CONNECTOR_VERIFIER_UNAVAILABLE = "template.package.connector_verifier_unavailable";
inline constexpr std::string_view CONNECTOR_VERIFY_FAILED = "template.package.connector_verify_failed";
inline constexpr std::string_view CONNECTOR_CONFIRMATION_REQUIRED = "template.package.connector_confirmation_required";
inline constexpr std::string_view CONNECTOR_CONFIRMATION_FAILED = "template.package.connector_confirmation_failed";
inline constexpr std::string_view INSTALL_CONFLICT = "template.package.install_conflict";
inline constexpr std::string_view MAINTENANCE_RECOVERY_REQUIRED = "template.package.maintenance_recovery_required";
inline constexpr std::string_view AUTHORING_RECOVERY_REQUIRED = "template.package.authoring_recovery_required";
inline constexpr std::string_view PATH_INVALID = "template.package.path_invalid";
inline constexpr std::string_view PATH_DEPTH_EXCEEDED = "template.package.path_depth_exceeded";
inline constexpr std::string_view MANIFEST_INVALID = "template.package.manifest_invalid";
inline constexpr std::string_view IMPORT_BASELINE_INVALID = "template.package.import_baseline_invalid";
inline constexpr std::string_view INVALID_ZIP = "template.package.invalid_zip";
inline constexpr std::string_view LEGACY_V1 = "template.package.legacy_v1";
inline constexpr std::string_view UNSUPPORTED_VERSION = "template.package.unsupported_version";
inline constexpr std::string_view MANIFEST_SIZE_EXCEEDED = "template.package.manifest_size_exceeded";
inline constexpr std::string_view METADATA_ENTRY_COUNT_EXCEEDED = "template.package.metadata_entry_count_exceeded";
inline constexpr std::string_view COMPRESSION_RATIO_EXCEEDED = "template.package.compression_ratio_exceeded";
inline constexpr std::string_view COMPRESSED_SIZE_EXCEEDED = "template.package.compressed_size_exceeded";
inline constexpr std::string_view DIGEST_MISMATCH = "template.package.digest_mismatch";
inline constexpr std::string_view DUPLICATE_PATH = "template.package.duplicate_path";
inline constexpr std::string_view SYMLINK_FORBIDDEN = "template.package.symlink_forbidden";
inline constexpr std::string_view NON_REGULAR_FILE = "template.package.non_regular_file";
inline constexpr std::string_view FILE_COUNT_EXCEEDED = "template.package.file_count_exceeded";
inline constexpr std::string_view FILE_TOO_LARGE = "template.package.file_too_large";
inline constexpr std::string_view TOTAL_SIZE_EXCEEDED = "template.package.total_size_exceeded";
inline constexpr std::string_view SKILL_COUNT_EXCEEDED = "template.package.skill_count_exceeded";
inline constexpr std::string_view REGENERATE_REQUIRED = "template.package.regenerate_required";
inline constexpr std::string_view IMPORT_RECOVERY_REQUIRED = "template.package.import_recovery_required";
inline constexpr std::string_view IMPORT_IDENTITY_CHANGED = "template.package.import_identity_changed";
// Followed by ":" + object + ":" + actual + ":" + limit.
inline constexpr std::string_view SKILL_RESOURCES_INVALID = "agent-core.template_dependencies.skill_resources_invalid";

// Package content read as JSON is nested at most this deep (the outermost value is level 1).
inline constexpr std::size_t MAX_PACKAGE_JSON_DEPTH = 128;

// "template.package.stage_failed" for an input or output step that failed with the system's `error_number`. A
// full disk (ENOSPC) or a used-up quota (EDQUOT) adds ": " and the system's words, so the interface can tell the
// user to free space; any other cause keeps the bare code.
[[nodiscard]] inline std::string stage_failed_text(int error_number)
{
    if (error_number != ENOSPC && error_number != EDQUOT)
        return std::string(STAGE_FAILED);
    return str_cat(STAGE_FAILED, ": ", os_error_text(error_number));
}

// A failure carrying one of the codes above as its text.
[[nodiscard]] inline std::unexpected<std::string> package_error(std::string_view code)
{
    return std::unexpected(std::string(code));
}

} // namespace template_package_broker
