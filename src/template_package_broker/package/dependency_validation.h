// The check of a dependency manifest against the tree it travels with: identifiers, display names and fields of
// every entry, each skill's SKILL.md and each connector's package file and empty configuration snapshot, their
// sizes and digests, and, through the caller's verifiers, each connector package and each skill. Read-only; stops
// at the first failure and returns it as one error text. File metadata is read without following links.
// Blocking (the verifiers may ask the Gateway); the caller's worker, honouring its cancellation scope.
#pragma once

#include "support/json.h"
#include "template_package_broker/package/package_limits.h"
#include "template_package_broker/package/package_manifest.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

// Package path to its file record.
using PackageFileMap = std::map<std::string, TemplatePackageFile, std::less<>>;

// (connector package file, expected digest text) -> nothing or an error text.
using ConnectorVerifier
    = std::function<std::expected<void, std::string>(std::filesystem::path const&, std::string const&)>;
// (skill folder, display name, SKILL.md text, the skill's file paths below its folder, sorted) -> nothing or an
// error text.
using SkillVerifier = std::function<std::expected<void, std::string>(std::filesystem::path const&, std::string const&,
    std::string const&, std::vector<std::string> const&)>;

inline constexpr std::uint64_t MAX_SKILL_MD_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_CONFIG_SNAPSHOT_BYTES = 65'536;

[[nodiscard]] std::expected<void, std::string> validate_dependency_manifest_with_proofs(std::string_view manifest_bytes,
    PackageFileMap const& files, std::filesystem::path const& template_root, ConnectorVerifier const& connector_verifier,
    SkillVerifier const& skill_verifier, SkillProofs const* skill_proofs);

[[nodiscard]] std::expected<void, std::string> validate_dependency_manifest(std::string_view manifest_bytes,
    PackageFileMap const& files, std::filesystem::path const& template_root, ConnectorVerifier const& connector_verifier,
    SkillVerifier const& skill_verifier);

// A template folder as it lies on disk: no authoring transaction, its files collected, its manifest read (at most
// 1048576 bytes), then the check above without proofs.
[[nodiscard]] std::expected<void, std::string> validate_local_dependencies(std::filesystem::path const& template_dir,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier);

// Objects whose `dependencyId` and `existingPackageDigest` are texts; anything else is skipped; later wins.
[[nodiscard]] SkillProofs skill_proofs_from_list(Json const& list);

} // namespace template_package_broker
