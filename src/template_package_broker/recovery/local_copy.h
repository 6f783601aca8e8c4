// What a template folder under the signed-in identity's template root is: an installed copy checked against the
// package it came from, or the user's own authored or imported work; whether it is intact; its tree digest and
// the digest of its dependency content. Read-only: nothing in the tree is written. The inspection holds the
// template's maintenance reservation while it runs, refuses a template with a leftover maintenance marker or
// install journal, and takes the tree digest at its start and end so a change made meanwhile is a conflict.
// Blocking file work on the caller's worker (the verifiers may wait for the Gateway). Errors are the broker's
// codes or those of the parts called, unchanged.
#pragma once

#include "support/json.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/package/package_manifest.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::recovery {

inline constexpr std::uint64_t MAX_INSPECTED_JSON_BYTES = 1'048'576;

struct ExistingLocalCopy {
    std::string state;       // "complete", "reinstallable" or "blocked"
    std::string copy_origin; // "installed", "authored" or "imported"
    std::string template_id;
    std::string template_instance_id;
    std::string file_path;
    std::string template_markdown;
    Json dependency_manifest;
    Json metadata;
    std::string tree_digest;
    std::uint64_t modified_at = 0;
    bool package_unmodified = false;
    std::string verified_dependency_content_digest;
    std::vector<TemplatePackageFile> files;
    std::vector<TemplatePackageFile> installed_files;
    std::vector<std::string> verified_import_artifact_paths;
    std::optional<std::string> package_dependency_baseline_digest;
    std::optional<std::string> local_dependency_content_digest;
    std::optional<std::string> local_dependency_baseline_digest;
    std::optional<std::string> local_dependency_submitted_digest;
    std::optional<std::string> local_dependency_submitted_version_id;
};

// The 20 camelCase keys, always present, in the record's declared order (state first).
[[nodiscard]] OrderedJson to_json(ExistingLocalCopy const& copy);

// A JSON file of the folder: "template.package.install_conflict" when it is missing or unreadable,
// "template.package.manifest_invalid" for a folder, a link, more than 1 MiB or text that is not JSON.
[[nodiscard]] std::expected<Json, std::string> read_json(std::filesystem::path const& dir, std::string_view name);

// "sha256:" + the SHA-256 of the canonical {"files":[{path,sha256}...],"manifest":...} over the files below each
// listed dependency's folder, paths in UTF-16 order. "template.package.manifest_invalid" for a manifest without a
// `dependencies` array or with an `id` that is not a string.
[[nodiscard]] std::expected<std::string, std::string> dependency_content_digest(
    std::vector<TemplatePackageFile> const& files, Json const& dependency_manifest);

// The record of `root`/`template_id`, or nothing when no such folder exists. `allow_authored` admits authored
// and imported copies; without it only installed copies are inspected.
[[nodiscard]] std::expected<std::optional<ExistingLocalCopy>, std::string> inspect_copy_with_mode(
    std::filesystem::path const& root, std::string_view template_id, std::string_view author_user_id,
    std::string_view enterprise_company_id, ConnectorVerifier const& connector_verifier,
    SkillVerifier const& skill_verifier, bool allow_authored);

} // namespace template_package_broker::recovery
