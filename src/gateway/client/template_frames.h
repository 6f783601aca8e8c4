// The template frames: snapshot preparation, dependency synchronisation and dependency-binding reads.
// Pure functions; any thread; each answers the frame or the first failing check's text, never a trace identifier.
#pragma once

#include "support/json.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway_client {

// The largest template Markdown, in bytes of UTF-8, that a dependency sync may carry (8 MiB, inclusive).
inline constexpr std::size_t TEMPLATE_MARKDOWN_MAX_BYTES = 8 * 1024 * 1024;

// "template.snapshot.prepare": `snapshotPrepareId`, `managedPackageRef`, `expectedContentDigest`, each required and
// written trimmed, checked in that order.
[[nodiscard]] std::expected<Json, std::string> build_template_snapshot_prepare_frame(
    std::optional<std::string_view> snapshot_prepare_id, std::optional<std::string_view> managed_package_ref,
    std::optional<std::string_view> expected_content_digest, std::string_view command_id);

// "template.dependencies.sync". Checks, in order: the template and instance identifiers (required); a
// retain-bindings flag of true is refused; a source template (an independent copy) needs the flag given as false
// and an identifier other than the template's; the Markdown is at most TEMPLATE_MARKDOWN_MAX_BYTES; a file name
// must be "TEMPLATE.md" or "WORKFLOW.md" and come with Markdown. Dependencies, Markdown, file name, sync guard and
// digest are written exactly as given.
[[nodiscard]] std::expected<Json, std::string> build_template_dependencies_sync_frame(
    std::optional<std::string_view> template_id, std::optional<std::string_view> template_instance_id,
    std::vector<Json> dependencies, std::optional<std::string_view> template_markdown,
    std::optional<std::string_view> template_filename, std::optional<std::string_view> source_template_id,
    std::optional<bool> retain_bindings, std::optional<Json> sync_guard,
    std::optional<std::string_view> expected_authoring_content_digest, std::string_view command_id);

// "template.dependencies.bindings.get": `templateId` (required when given), `templateInstanceId` (required),
// `dependencyIds` unchanged and in order.
[[nodiscard]] std::expected<Json, std::string> build_template_dependency_bindings_get_frame(
    std::optional<std::string_view> template_id, std::optional<std::string_view> template_instance_id,
    std::vector<std::string> const& dependency_ids, std::string_view command_id);

} // namespace gateway_client
