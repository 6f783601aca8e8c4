// The limits a v2 package is verified and extracted under, the capacity errors that carry a machine-readable
// details object, and the accounting of extracted bytes chunk by chunk. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace template_package_broker {

// Skill dependency identifier to the digest text of that skill's existing package, as the Gateway reports it.
using SkillProofs = std::map<std::string, std::string, std::less<>>;

} // namespace template_package_broker

namespace template_package_broker::package::limits {

inline constexpr std::uint64_t MAX_SKILL_DEPENDENCIES = 50;
inline constexpr std::uint64_t MAX_SKILL_FOLDER_ENTRIES = 500;
inline constexpr std::uint64_t MAX_PROVEN_SKILL_FOLDER_ENTRIES = 34'799;

struct PackageLimits {
    SkillProofs const* skill_proofs = nullptr; // not owned; the caller keeps it alive until verification returns
    std::uint64_t max_archive_bytes = 104'857'600;
    std::uint64_t max_extracted_bytes = 314'572'800;
    std::uint64_t max_file_bytes = 157'286'400;
    std::uint64_t max_files = 10'000;
    std::uint64_t max_depth = 16;
};

// code + ":" + {"actual":..,"actualIsLowerBound":..,"declared":..,"limit":..,"path":".."} (keys sorted, compact).
[[nodiscard]] std::string capacity_error(std::string_view code, std::string_view path, std::uint64_t actual,
    std::uint64_t limit, bool actual_is_lower_bound, bool declared);

// Adds one chunk to the file's and the package's running sizes (saturating); refuses, leaving both unchanged, when
// the file passes max_file_bytes (reported first) or the package passes max_extracted_bytes.
[[nodiscard]] std::expected<void, std::string> account_extracted_chunk(std::string_view path, std::uint64_t chunk,
    std::uint64_t& file_bytes, std::uint64_t& total_bytes, PackageLimits const& limits);

// a + b, or the largest value when that overflows.
[[nodiscard]] std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

} // namespace template_package_broker::package::limits
