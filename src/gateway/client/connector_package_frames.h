// The "connector.package." frames: verification, import and build previews and commits, and publication attach.
// Pure functions; any thread; each answers the frame or the first failing check's text, never a trace identifier.
//
// Identifier and revision texts are required: trimmed, and refused when missing or blank with
// "{command name} {key} must be a non-empty string". Consent, credential operations, replacement instances and
// metadata drafts are opaque objects passed through unchanged.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// "connector.package.verify": exactly one of `sourceFileRef` and `packageDigest` may remain after trimming (a
// blank one counts as absent); that one is written trimmed.
[[nodiscard]] std::expected<Json, std::string> build_connector_package_verify_frame(
    std::optional<std::string_view> source_file_ref, std::optional<std::string_view> package_digest,
    std::string_view command_id);

// "connector.package.import.preview": `clientOperationId`, `sourceFileRef`.
[[nodiscard]] std::expected<Json, std::string> build_connector_package_import_preview_frame(
    std::optional<std::string_view> client_operation_id, std::optional<std::string_view> source_file_ref,
    std::string_view command_id);

// "connector.package.import.commit": three required texts, `consent` (an object), then `credentialOps` and
// `replaceInstanceRef` (objects when given), `automaticUpdate` when given.
[[nodiscard]] std::expected<Json, std::string> build_connector_package_import_commit_frame(
    std::optional<std::string_view> client_operation_id, std::optional<std::string_view> import_plan_id,
    std::optional<std::string_view> expected_package_digest, Json consent, std::optional<Json> credential_ops,
    std::optional<Json> replace_instance_ref, std::optional<bool> automatic_update, std::string_view command_id);

// "connector.package.build.preview": `clientOperationId`, `instanceRef` (the connector instance rule),
// `expectedSourceRevision`, `packageMetadataDraft` (an object when given).
[[nodiscard]] std::expected<Json, std::string> build_connector_package_build_preview_frame(
    std::optional<std::string_view> client_operation_id, Json instance_ref,
    std::optional<std::string_view> expected_source_revision, std::optional<Json> package_metadata_draft,
    std::string_view command_id);

// "connector.package.build.commit": three required texts, `exportFileRef` untrimmed when it is not blank.
[[nodiscard]] std::expected<Json, std::string> build_connector_package_build_commit_frame(
    std::optional<std::string_view> client_operation_id, std::optional<std::string_view> build_plan_id,
    std::optional<std::string_view> expected_source_revision, std::optional<std::string_view> export_file_ref,
    std::string_view command_id);

// "connector.package.publication.attach": `clientOperationId`, `instanceRef` (the connector instance rule), four
// required texts, `installedVersionNo` (at least 1 when given), `publicationStatus` (exactly "pending" or
// "published", untrimmed), `replacesUnpublishedResourceId` (required when given).
[[nodiscard]] std::expected<Json, std::string> build_connector_package_publication_attach_frame(
    std::optional<std::string_view> client_operation_id, Json instance_ref,
    std::optional<std::string_view> expected_source_revision, std::optional<std::string_view> package_digest,
    std::optional<std::string_view> resource_id, std::optional<std::string_view> release_ref,
    std::optional<std::uint64_t> installed_version_no, std::string_view publication_status,
    std::optional<std::string_view> replaces_unpublished_resource_id, std::string_view command_id);

} // namespace gateway_client
