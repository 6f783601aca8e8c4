// The "connector." frames (everything but the package frames), with the adapter and instance-reference checks the
// package frames share. Pure functions; any thread.
//
// Fixed words (decisions, scopes, instance-only names, instance kinds) are compared exactly: no trimming, letter case
// significant. Optional revisions and origins are written unchanged when not empty. A builder answers the frame or
// the first failing check's text; none of these frames carries a trace identifier.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// {adapterKind: the trimmed kind, adapterSchemaVersion}, or "{name} adapterKind must be a non-empty string" when
// the kind is missing or blank.
[[nodiscard]] std::expected<Json, std::string> connector_adapter_params(std::string_view name,
                                                                        std::optional<std::string_view> adapter_kind,
                                                                        std::uint64_t adapter_schema_version);

// The reference unchanged when it is an object of kind "readonlySource" with a non-empty string
// `readonlySourceId`, or of kind "binding" with a non-empty string `bindingId` (length is tested, not content).
// Otherwise "{name} instanceRef must be an object", "{name} readonlySourceId must be a non-empty string",
// "{name} bindingId must be a non-empty string" or "{name} instanceRef kind is not supported".
[[nodiscard]] std::expected<Json, std::string> require_instance_ref(std::string_view name, Json instance_ref);

// "connector.list": `definitionOrigin` when not empty; the adapter pair only when both halves are given.
[[nodiscard]] std::expected<Json, std::string> build_connector_list_frame(
    std::optional<std::string_view> definition_origin, std::optional<std::string_view> adapter_kind,
    std::optional<std::uint64_t> adapter_schema_version, std::string_view command_id);

// "connector.remove": adapter pair, `instanceRef`, `expectedRevision` when not empty.
[[nodiscard]] std::expected<Json, std::string> build_connector_remove_frame(
    Json instance_ref, std::optional<std::string_view> adapter_kind, std::uint64_t adapter_schema_version,
    std::optional<std::string_view> expected_revision, std::string_view command_id);

// "connector.status": `instanceRef` when one is given, else empty params.
[[nodiscard]] std::expected<Json, std::string> build_connector_status_frame(std::optional<Json> instance_ref,
                                                                            std::string_view command_id);

// One of "connector.detect", "connector.reconnect", "connector.auth.start", "connector.auth.cancel",
// "connector.auth.revoke" with params {adapter pair, instanceRef}; any other name fails with
// "{name} is not an instance-only connector command".
[[nodiscard]] std::expected<Json, std::string> build_connector_instance_frame(
    std::string_view name, Json instance_ref, std::optional<std::string_view> adapter_kind,
    std::uint64_t adapter_schema_version, std::string_view command_id);

// "connector.auth.start": adapter pair, `instanceRef`, `activateAfterAuthorization` true only when set.
[[nodiscard]] std::expected<Json, std::string> build_connector_auth_start_frame(
    Json instance_ref, std::optional<std::string_view> adapter_kind, std::uint64_t adapter_schema_version,
    bool activate_after_authorization, std::string_view command_id);

// "connector.set_enabled": adapter pair, `instanceRef`, `enabled`, `expectedRevision` when not empty.
[[nodiscard]] std::expected<Json, std::string> build_connector_set_enabled_frame(
    Json instance_ref, bool enabled, std::optional<std::string_view> adapter_kind,
    std::uint64_t adapter_schema_version, std::optional<std::string_view> expected_revision,
    std::string_view command_id);

// "connector.catalog.list" with empty params; never fails.
[[nodiscard]] Json build_connector_catalog_list_frame(std::string_view command_id);

// "connector.config.import": adapter pair, `payload` (an object), `expectedRevision` when not empty, `dryRun` when
// given (false included).
[[nodiscard]] std::expected<Json, std::string> build_connector_config_import_frame(
    std::optional<std::string_view> adapter_kind, std::uint64_t adapter_schema_version, Json payload,
    std::optional<std::string_view> expected_revision, std::optional<bool> dry_run, std::string_view command_id);

// "connector.config.upsert": adapter pair, `mutation` (an object), `oauthClient` (an object) when given.
[[nodiscard]] std::expected<Json, std::string> build_connector_config_upsert_frame(
    std::optional<std::string_view> adapter_kind, std::uint64_t adapter_schema_version, Json mutation,
    std::optional<Json> oauth_client, std::string_view command_id);

// "connector.approval.respond": `decision` ("allow"/"deny") and `scope` ("once"/"always", when given) are checked
// before the adapter pair and `instanceRef`.
[[nodiscard]] std::expected<Json, std::string> build_connector_approval_respond_frame(
    Json instance_ref, std::optional<std::string_view> adapter_kind, std::uint64_t adapter_schema_version,
    std::string_view decision, std::optional<std::string_view> scope, std::string_view command_id);

} // namespace gateway_client
