// The walk of a skill folder against the skill limits, and, for a skill the Gateway already holds, the proof that
// the folder is unchanged: the skill tree digest, "sha256:" + the SHA-256 of the compact JSON array of its file
// records ({"path","size","sha256"}, sorted by path in byte order, a top-level manifest.json included) must equal
// the digest the Gateway reported. Links are refused, never followed. Limits, without / with a known digest:
// depth 16 / 16; entries 500 / 34799; files bounded by the entries / 2047; bytes per file 10485760 / 20971520;
// total bytes 52428800 / 52428800, or 20971520 once any file is over 10485760. A limit error is the capacity text
// (skill_capacity.h); other errors are the broker's codes. Blocking file work on the caller's worker, honouring its
// cancellation scope; no state.
#pragma once

#include "template_package_broker/package/package_manifest.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace template_package_broker {

inline constexpr std::uint64_t MAX_SKILL_TREE_DEPTH = 16;
inline constexpr std::uint64_t MAX_PROVEN_SKILL_FILES = 2'047;
inline constexpr std::uint64_t MAX_SKILL_FILE_BYTES = 10'485'760;
inline constexpr std::uint64_t MAX_PROVEN_SKILL_FILE_BYTES = 20'971'520;
inline constexpr std::uint64_t MAX_SKILL_TREE_BYTES = 52'428'800;
inline constexpr std::uint64_t MAX_SKILL_TREE_BYTES_WITH_LARGE_FILE = 20'971'520;

[[nodiscard]] std::expected<void, std::string> validate_native_skill_tree_preserving(
    std::filesystem::path const& skill_dir, std::optional<std::string> const& existing_digest);

// The digest of file records already sorted by path. "template.package.manifest_invalid" for a path that is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> skill_tree_digest(std::span<TemplatePackageFile const> files);

} // namespace template_package_broker
