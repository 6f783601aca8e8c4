/*
 * Turns the arguments of MCP server commands into JSON command frames and returns them; nothing is
 * sent from here. Builders that take input follow one path: check the required text, check that
 * configurations are objects, fill a params object, then pass it to an envelope builder with the
 * caller's command identifier. The first failing check returns at once, so the caller gets one
 * error text and no half-built frame. The order of the checks therefore decides which error is
 * seen when several arguments are wrong.
 */
#include "gateway/client/mcp_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

namespace gateway_client {

// Starts the params of the builders that address a server by name; they add further keys to the
// returned object. With the label "mcp.add name", " files " gives {"name": "files"}, and a blank
// name gives the error "mcp.add name must be a non-empty string".
static std::expected<Json, std::string> name_params(std::string_view label, std::optional<std::string_view> name)
{
    auto trimmed = normalize_required_string(label, name);
    if (!trimmed)
        return std::unexpected(std::move(trimmed.error()));
    Json params = Json::object();
    params["name"] = std::move(*trimmed);
    return params;
}

// Only looks at the value, so the caller can still move it into the params afterwards. An empty
// object passes; arrays, texts and JSON null fail. Unlike the label given to name_params,
// `failure` is the whole message.
static std::expected<void, std::string> require_object(Json const& value, std::string_view failure)
{
    if (!value.is_object())
        return std::unexpected(std::string(failure));
    return {};
}

Json build_mcp_list_frame(std::string_view command_id)
{
    // With no argument to check there is no error path, so this builder returns a plain Json
    // instead of an expected.
    return build_untraced_command_frame("mcp.list", Json::object(), command_id);
}

// Leaves the frame name and the error label to the caller, so commands that need nothing but a
// server name can share it. The frame name itself is not checked.
std::expected<Json, std::string> build_mcp_name_frame(std::string_view frame_name, std::string_view label,
                                                      std::optional<std::string_view> name,
                                                      std::string_view command_id)
{
    auto params = name_params(label, name);
    if (!params)
        return std::unexpected(std::move(params.error()));
    return build_untraced_command_frame(frame_name, std::move(*params), command_id);
}

std::expected<Json, std::string> build_mcp_editable_config_frame(std::optional<std::string_view> name,
                                                                 std::string_view command_id)
{
    return build_mcp_name_frame("mcp.config.editable_path", "mcp.config.editable_path name", name, command_id);
}

std::expected<Json, std::string> build_mcp_add_frame(std::optional<std::string_view> name, Json config,
                                                     std::string_view command_id)
{
    auto params = name_params("mcp.add name", name);
    if (!params)
        return std::unexpected(std::move(params.error()));
    // Must run before the config is moved into the params, because a moved-from value would no
    // longer show what the caller passed.
    if (auto checked = require_object(config, "mcp.add config must be an object"); !checked)
        return std::unexpected(std::move(checked.error()));
    (*params)["config"] = std::move(config);
    return build_untraced_command_frame("mcp.add", std::move(*params), command_id);
}

std::expected<Json, std::string> build_mcp_which_frame(std::optional<std::string_view> command,
                                                       std::optional<std::string_view> request_id,
                                                       std::string_view command_id)
{
    // The text travels under "command", not "name", so name_params cannot be used here.
    auto trimmed = normalize_required_string("mcp.which command", command);
    if (!trimmed)
        return std::unexpected(std::move(trimmed.error()));
    Json params = Json::object();
    params["command"] = std::move(*trimmed);
    // A blank or absent identifier leaves the key out and is no error, unlike the required command
    // above.
    insert_optional_string(params, "requestId", request_id);
    return build_untraced_command_frame("mcp.which", std::move(params), command_id);
}

std::expected<Json, std::string> build_mcp_stderr_frame(std::optional<std::string_view> name,
                                                        std::optional<std::string_view> request_id,
                                                        std::string_view command_id)
{
    auto params = name_params("mcp.stderr name", name);
    if (!params)
        return std::unexpected(std::move(params.error()));
    // Added only after the name has passed; this optional identifier cannot make the frame fail.
    insert_optional_string(*params, "requestId", request_id);
    return build_untraced_command_frame("mcp.stderr", std::move(*params), command_id);
}

std::expected<Json, std::string> build_mcp_dry_run_frame(std::optional<std::string_view> request_id, Json config,
                                                         std::string_view command_id)
{
    // The config is the only argument that can be refused here, so it is checked before any params
    // are built.
    if (auto checked = require_object(config, "mcp.dry_run config must be an object"); !checked)
        return std::unexpected(std::move(checked.error()));
    Json params = Json::object();
    params["config"] = std::move(config);
    insert_optional_string(params, "requestId", request_id);
    return build_untraced_command_frame("mcp.dry_run", std::move(params), command_id);
}

std::expected<Json, std::string> build_mcp_test_config_frame(Json config, std::string_view command_id)
{
    // Same check as for a dry run, but with its own message, so the error text tells the caller
    // which command was refused.
    if (auto checked = require_object(config, "mcp.test_config config must be an object"); !checked)
        return std::unexpected(std::move(checked.error()));
    Json params = Json::object();
    params["config"] = std::move(config);
    return build_untraced_command_frame("mcp.test_config", std::move(params), command_id);
}

std::expected<Json, std::string> build_mcp_set_enabled_frame(std::optional<std::string_view> name, bool enabled,
                                                             std::optional<std::string_view> trace_id,
                                                             std::string_view command_id)
{
    auto params = name_params("mcp.set_enabled name", name);
    if (!params)
        return std::unexpected(std::move(params.error()));
    (*params)["enabled"] = enabled;
    // The envelope builder is handed an owned string, so the view is copied. An absent identifier
    // stays absent instead of becoming an empty text.
    std::optional<std::string> trace;
    if (trace_id)
        trace.emplace(*trace_id);
    // Calls the tracing envelope builder directly, where the other builders in this file use the
    // untraced one. The identifier is passed beside the params and is not a key in them.
    return build_gateway_command_frame("mcp.set_enabled", std::move(*params), std::move(trace), command_id);
}

std::expected<Json, std::string> build_mcp_config_upsert_frame(std::optional<std::string_view> name, Json config,
                                                               std::optional<Json> oauth_client,
                                                               std::string_view command_id)
{
    auto params = name_params("mcp.config.upsert name", name);
    if (!params)
        return std::unexpected(std::move(params.error()));
    // Checked before the OAuth client, so when both are wrong the caller sees the config message.
    if (auto checked = require_object(config, "mcp.config.upsert config must be an object"); !checked)
        return std::unexpected(std::move(checked.error()));
    // Tests whether a client was given, not whether it is useful: an optional holding JSON null
    // enters this branch and fails the object check, while an absent one skips it and leaves the
    // key out.
    if (oauth_client) {
        if (auto checked = require_object(*oauth_client, "mcp.config.upsert oauthClient must be an object"); !checked)
            return std::unexpected(std::move(checked.error()));
        (*params)["oauthClient"] = std::move(*oauth_client);
    }
    (*params)["config"] = std::move(config);
    return build_untraced_command_frame("mcp.config.upsert", std::move(*params), command_id);
}

// Answers the trimmed decision when it is one of the two words, else the refusal naming it.
static std::expected<std::string_view, std::string> approval_decision(std::string_view decision)
{
    // The result is a view, not a copy, so the caller's text must outlive it. The comparison below
    // is case-sensitive: " allow " is accepted, "Allow" is refused.
    std::string_view const trimmed = string_utils::trim_white_space(decision);
    if (trimmed == "allow" || trimmed == "deny")
        return trimmed;
    return std::unexpected(str_cat("Invalid MCP approval decision: ", trimmed));
}

// Answers the trimmed scope, nothing for an absent or blank one, or the refusal naming another word.
static std::expected<std::optional<std::string_view>, std::string> approval_scope(
    std::optional<std::string_view> scope)
{
    auto const trimmed = trimmed_non_blank(scope);
    // This is a success that holds an empty optional, which the caller must tell apart from the
    // error returned for an unknown word.
    if (!trimmed)
        return std::optional<std::string_view>();
    // "session" is refused here, although permission.respond can send that scope.
    if (*trimmed == "once" || *trimmed == "always")
        return trimmed;
    return std::unexpected(str_cat("Invalid MCP approval scope: ", *trimmed));
}

std::expected<Json, std::string> build_mcp_approval_respond_frame(std::optional<std::string_view> name,
                                                                  std::string_view decision,
                                                                  std::optional<std::string_view> scope,
                                                                  std::string_view command_id)
{
    auto params = name_params("mcp.approval.respond name", name);
    if (!params)
        return std::unexpected(std::move(params.error()));
    // Decision and scope are both checked before either is written. A wrong decision hides a wrong
    // scope.
    auto const word = approval_decision(decision);
    if (!word)
        return std::unexpected(word.error());
    auto const kept_scope = approval_scope(scope);
    if (!kept_scope)
        return std::unexpected(kept_scope.error());
    (*params)["decision"] = *word;
    // The first dereference opens the expected, the second the optional. Testing `kept_scope`
    // alone would be true here even without a scope, and the read below would then open an empty
    // optional.
    if (*kept_scope)
        (*params)["scope"] = **kept_scope;
    return build_untraced_command_frame("mcp.approval.respond", std::move(*params), command_id);
}

} // namespace gateway_client
