/*
 * Builds the parameters of the connector commands and wraps them into untraced command frames. The
 * instance-addressed builders share one path: connector_adapter_params starts the object with the
 * adapter pair, require_instance_ref vets the target, the builder adds its own fields, and
 * build_untraced_command_frame wraps the result. The first failing check ends the call with its
 * text, so a partly filled object never leaves a builder. The only shared state is a constant
 * table, and the order of the checks decides which error a caller sees when several inputs are
 * bad.
 */
#include "gateway/client/connector_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"
#include "support/str_cat.h"

#include <algorithm>
#include <array>

namespace gateway_client {

// The names build_connector_instance_frame accepts. A name added here becomes buildable there at
// once, with the adapter pair and `instanceRef` as its only parameters, and the array size has to
// grow with it.
static constexpr std::array<std::string_view, 5> INSTANCE_ONLY_COMMANDS = {
    "connector.detect", "connector.reconnect", "connector.auth.start", "connector.auth.cancel",
    "connector.auth.revoke",
};

// Revisions and origins are opaque tokens: written exactly as given, but an empty one means "none".
static void insert_non_empty_text(Json& params, std::string_view key, std::optional<std::string_view> value)
{
    // Only the length is tested: a single space is written as given, while an absent and an empty
    // value both leave the key out.
    if (value && !value->empty())
        params[std::string(key)] = *value;
}

static bool has_non_empty_string(Json const& object, std::string_view key)
{
    // No result and an empty string both fail. A string of one space passes, because its content
    // is not looked at.
    auto const value = string_member(object, key);
    return value && !value->empty();
}

std::expected<Json, std::string> connector_adapter_params(std::string_view name,
                                                          std::optional<std::string_view> adapter_kind,
                                                          std::uint64_t adapter_schema_version)
{
    // The command name goes into the label, so a blank kind for "connector.remove" is reported as
    // "connector.remove adapterKind must be a non-empty string".
    auto kind = normalize_required_string(str_cat(name, " adapterKind"), adapter_kind);
    if (!kind)
        return std::unexpected(std::move(kind.error()));
    Json params = Json::object();
    params["adapterKind"] = std::move(*kind);
    // The version is written without a range check, so 0 goes through as well.
    params["adapterSchemaVersion"] = adapter_schema_version;
    return params;
}

std::expected<Json, std::string> require_instance_ref(std::string_view name, Json instance_ref)
{
    // Tested first, so the member lookups below deal only with objects.
    if (!instance_ref.is_object())
        return std::unexpected(str_cat(name, " instanceRef must be an object"));
    // This is an optional, and comparing an empty one with a literal gives false. A reference
    // without a usable kind therefore falls through both branches to the "not supported" error, as
    // does "Binding" with a capital letter.
    auto const kind = string_member(instance_ref, "kind");
    if (kind == "readonlySource") {
        if (!has_non_empty_string(instance_ref, "readonlySourceId"))
            return std::unexpected(str_cat(name, " readonlySourceId must be a non-empty string"));
        // The reference goes back whole: members that are not checked here, beside the kind and
        // the identifier, stay in it.
        return instance_ref;
    }
    // Only the identifier that belongs to the kind counts. {kind: "binding", bindingId: "b1"}
    // passes, while {kind: "binding", readonlySourceId: "r1"} fails with the `bindingId` text.
    if (kind == "binding") {
        if (!has_non_empty_string(instance_ref, "bindingId"))
            return std::unexpected(str_cat(name, " bindingId must be a non-empty string"));
        return instance_ref;
    }
    return std::unexpected(str_cat(name, " instanceRef kind is not supported"));
}

// The adapter pair followed by the checked `instanceRef`: the shape of every instance-addressed frame.
static std::expected<Json, std::string> adapter_and_instance_params(std::string_view name, Json instance_ref,
                                                                    std::optional<std::string_view> adapter_kind,
                                                                    std::uint64_t adapter_schema_version)
{
    // The adapter pair is checked before the reference, so when both are bad the caller gets the
    // `adapterKind` text.
    auto params = connector_adapter_params(name, adapter_kind, adapter_schema_version);
    if (!params)
        return std::unexpected(std::move(params.error()));
    // The caller's reference is moved in and comes back through the result; `instance_ref` must
    // not be read after this line.
    auto reference = require_instance_ref(name, std::move(instance_ref));
    if (!reference)
        return std::unexpected(std::move(reference.error()));
    (*params)["instanceRef"] = std::move(*reference);
    return params;
}

std::expected<Json, std::string> build_connector_list_frame(std::optional<std::string_view> definition_origin,
                                                            std::optional<std::string_view> adapter_kind,
                                                            std::optional<std::uint64_t> adapter_schema_version,
                                                            std::string_view command_id)
{
    // This compares presence, not content: a kind without a version fails here, while a blank kind
    // with a version passes and is refused by connector_adapter_params below.
    if (adapter_kind.has_value() != adapter_schema_version.has_value())
        return std::unexpected(
            std::string("connector.list adapterKind and adapterSchemaVersion must be provided together"));
    Json params = Json::object();
    if (adapter_kind) {
        // The check above guarantees that the version is present whenever the kind is, which is
        // what makes this dereference valid.
        auto adapter = connector_adapter_params("connector.list", adapter_kind, *adapter_schema_version);
        if (!adapter)
            return std::unexpected(std::move(adapter.error()));
        // This replaces the whole object, so `definitionOrigin` has to be inserted afterwards or
        // it would be lost.
        params = std::move(*adapter);
    }
    insert_non_empty_text(params, "definitionOrigin", definition_origin);
    return build_untraced_command_frame("connector.list", std::move(params), command_id);
}

std::expected<Json, std::string> build_connector_remove_frame(Json instance_ref,
                                                              std::optional<std::string_view> adapter_kind,
                                                              std::uint64_t adapter_schema_version,
                                                              std::optional<std::string_view> expected_revision,
                                                              std::string_view command_id)
{
    auto params = adapter_and_instance_params("connector.remove", std::move(instance_ref), adapter_kind,
                                              adapter_schema_version);
    if (!params)
        return std::unexpected(std::move(params.error()));
    // Written after the checks, because `params` holds an object only once they have passed.
    // Without a revision the key is missing altogether rather than null.
    insert_non_empty_text(*params, "expectedRevision", expected_revision);
    return build_untraced_command_frame("connector.remove", std::move(*params), command_id);
}

std::expected<Json, std::string> build_connector_status_frame(std::optional<Json> instance_ref,
                                                              std::string_view command_id)
{
    Json params = Json::object();
    // Leaving the reference out is allowed, but a given one must pass the full check. A JSON null
    // counts as given and is refused as not being an object.
    if (instance_ref) {
        auto reference = require_instance_ref("connector.status", std::move(*instance_ref));
        if (!reference)
            return std::unexpected(std::move(reference.error()));
        params["instanceRef"] = std::move(*reference);
    }
    return build_untraced_command_frame("connector.status", std::move(params), command_id);
}

std::expected<Json, std::string> build_connector_instance_frame(std::string_view name, Json instance_ref,
                                                                std::optional<std::string_view> adapter_kind,
                                                                std::uint64_t adapter_schema_version,
                                                                std::string_view command_id)
{
    // The name is vetted before the parameters, so an unlisted name is reported even when the
    // reference is bad too. "connector.remove", for one, is refused here because it is not in the
    // table.
    if (std::ranges::find(INSTANCE_ONLY_COMMANDS, name) == INSTANCE_ONLY_COMMANDS.end())
        return std::unexpected(str_cat(name, " is not an instance-only connector command"));
    auto params = adapter_and_instance_params(name, std::move(instance_ref), adapter_kind, adapter_schema_version);
    if (!params)
        return std::unexpected(std::move(params.error()));
    return build_untraced_command_frame(name, std::move(*params), command_id);
}

// With the flag off, this gives the same frame as build_connector_instance_frame called with
// "connector.auth.start"; the flag is the only thing it can add.
std::expected<Json, std::string> build_connector_auth_start_frame(Json instance_ref,
                                                                  std::optional<std::string_view> adapter_kind,
                                                                  std::uint64_t adapter_schema_version,
                                                                  bool activate_after_authorization,
                                                                  std::string_view command_id)
{
    auto params = adapter_and_instance_params("connector.auth.start", std::move(instance_ref), adapter_kind,
                                              adapter_schema_version);
    if (!params)
        return std::unexpected(std::move(params.error()));
    // False is expressed by leaving the key out, so the member is never written as false.
    if (activate_after_authorization)
        (*params)["activateAfterAuthorization"] = true;
    return build_untraced_command_frame("connector.auth.start", std::move(*params), command_id);
}

// Unlike `activateAfterAuthorization`, the `enabled` member is written for both values, so a frame
// that disables a connector says false outright.
std::expected<Json, std::string> build_connector_set_enabled_frame(Json instance_ref, bool enabled,
                                                                   std::optional<std::string_view> adapter_kind,
                                                                   std::uint64_t adapter_schema_version,
                                                                   std::optional<std::string_view> expected_revision,
                                                                   std::string_view command_id)
{
    auto params = adapter_and_instance_params("connector.set_enabled", std::move(instance_ref), adapter_kind,
                                              adapter_schema_version);
    if (!params)
        return std::unexpected(std::move(params.error()));
    (*params)["enabled"] = enabled;
    insert_non_empty_text(*params, "expectedRevision", expected_revision);
    return build_untraced_command_frame("connector.set_enabled", std::move(*params), command_id);
}

// Returns a plain Json instead of an expected, since there is no input that could be refused.
Json build_connector_catalog_list_frame(std::string_view command_id)
{
    return build_untraced_command_frame("connector.catalog.list", Json::object(), command_id);
}

std::expected<Json, std::string> build_connector_config_import_frame(std::optional<std::string_view> adapter_kind,
                                                                     std::uint64_t adapter_schema_version,
                                                                     Json payload,
                                                                     std::optional<std::string_view> expected_revision,
                                                                     std::optional<bool> dry_run,
                                                                     std::string_view command_id)
{
    // The import names an adapter but no instance, so the instance-reference check plays no part
    // here.
    auto params = connector_adapter_params("connector.config.import", adapter_kind, adapter_schema_version);
    if (!params)
        return std::unexpected(std::move(params.error()));
    // Only the type is tested, so an empty object passes and an array or null is refused. What the
    // object holds goes out unexamined.
    if (!payload.is_object())
        return std::unexpected(std::string("connector.config.import payload must be an object"));
    (*params)["payload"] = std::move(payload);
    insert_non_empty_text(*params, "expectedRevision", expected_revision);
    // This tests whether a value was given, not whether it is true: absent leaves the key out,
    // while true and false are both written.
    if (dry_run)
        (*params)["dryRun"] = *dry_run;
    return build_untraced_command_frame("connector.config.import", std::move(*params), command_id);
}

std::expected<Json, std::string> build_connector_config_upsert_frame(std::optional<std::string_view> adapter_kind,
                                                                     std::uint64_t adapter_schema_version,
                                                                     Json mutation, std::optional<Json> oauth_client,
                                                                     std::string_view command_id)
{
    auto params = connector_adapter_params("connector.config.upsert", adapter_kind, adapter_schema_version);
    if (!params)
        return std::unexpected(std::move(params.error()));
    if (!mutation.is_object())
        return std::unexpected(std::string("connector.config.upsert mutation must be an object"));
    // Absent and JSON null differ: an absent client skips the check and leaves the key out, a null
    // one is refused. Both object checks come before either value is moved into `params`.
    if (oauth_client && !oauth_client->is_object())
        return std::unexpected(std::string("connector.config.upsert oauthClient must be an object"));
    (*params)["mutation"] = std::move(mutation);
    if (oauth_client)
        (*params)["oauthClient"] = std::move(*oauth_client);
    return build_untraced_command_frame("connector.config.upsert", std::move(*params), command_id);
}

std::expected<Json, std::string> build_connector_approval_respond_frame(Json instance_ref,
                                                                        std::optional<std::string_view> adapter_kind,
                                                                        std::uint64_t adapter_schema_version,
                                                                        std::string_view decision,
                                                                        std::optional<std::string_view> scope,
                                                                        std::string_view command_id)
{
    // The comparison is exact, so "Allow" and "allow " are refused.
    if (decision != "allow" && decision != "deny")
        return std::unexpected(std::string("connector.approval.respond decision must be allow or deny"));
    // Scope and decision are not checked against each other: "deny" with "always" passes, and so
    // does either decision without a scope.
    if (scope && *scope != "once" && *scope != "always")
        return std::unexpected(std::string("connector.approval.respond scope must be once or always"));
    auto params = adapter_and_instance_params("connector.approval.respond", std::move(instance_ref), adapter_kind,
                                              adapter_schema_version);
    if (!params)
        return std::unexpected(std::move(params.error()));
    (*params)["decision"] = decision;
    // By now a given scope is one of the two known words; without one the key is left out and no
    // default is filled in.
    if (scope)
        (*params)["scope"] = *scope;
    return build_untraced_command_frame("connector.approval.respond", std::move(*params), command_id);
}

} // namespace gateway_client
