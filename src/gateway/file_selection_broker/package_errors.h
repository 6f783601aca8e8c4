// The error codes of the file selection broker, passed on to the interface unchanged or wrapped by the callers.
#pragma once

#include <string_view>

namespace file_selection_broker {

inline constexpr std::string_view NOT_A_REGULAR_FILE = "package.not_a_regular_file";
inline constexpr std::string_view INVALID_FILE_TYPE = "package.invalid_file_type";
inline constexpr std::string_view FILE_TOO_LARGE = "package.file_too_large";
inline constexpr std::string_view SOURCE_REF_GENERATION_FAILED = "package.source_ref_generation_failed";
inline constexpr std::string_view SOURCE_REF_CONFLICT = "package.source_ref_conflict";
inline constexpr std::string_view PUBLISH_REF_REGISTRY_UNAVAILABLE = "package.publish_ref_registry_unavailable";
inline constexpr std::string_view PUBLISH_REF_UNAVAILABLE = "package.publish_ref_unavailable";
inline constexpr std::string_view PUBLISH_REF_EXPIRED = "package.publish_ref_expired";

} // namespace file_selection_broker
