#include "gateway/commands/legacy_bridges.h"

#include "gateway/client/command_id.h"
#include "gateway/client/legacy_bridge_frame.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "support/unicode_trim.h"

#include <algorithm>
#include <array>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

constexpr std::array<std::string_view, 8> UNSAFE_BRIDGE_KEYS = {
    "apiKey", "authToken", "cloudAuthToken", "password", "rawImage", "rawScreen", "screen", "screenshot",
};

// What tells the two computer-use bridges apart.
struct Bridge {
    std::string_view domain;
    std::string_view legacy_method;
    std::string_view reason_start; // followed by the trimmed method and a full stop
    std::string_view not_an_object;
    std::string_view unsafe_fields;
};

constexpr Bridge CUA_BRIDGE{
    .domain = "cua-runtime-bridge",
    .legacy_method = "cuaLegacyBridge",
    .reason_start = "CUA backend is disabled after legacy sidecar retirement; rejected method ",
    .not_an_object = "CUA legacy bridge params must be an object",
    .unsafe_fields = "CUA legacy bridge params contain unsafe fields",
};

constexpr Bridge SESSION_BRIDGE{
    .domain = "cua-session-bridge",
    .legacy_method = "sessionLegacyBridge",
    .reason_start = "CUA session legacy bridge is disabled after legacy sidecar retirement; rejected method ",
    .not_an_object = "Session legacy bridge params must be an object",
    .unsafe_fields = "Session legacy bridge params contain unsafe fields",
};

CommandResult refuse_bridge_call(CommandContext& context, Bridge const& bridge)
{
    Json const& params = context.value("params");
    if (!params.is_object())
        return command_failure(std::string(bridge.not_an_object));
    if (contains_cua_unsafe_bridge_key(params))
        return command_failure(std::string(bridge.unsafe_fields));
    auto const method = context.get<std::string>("method");
    std::string reason = std::string(bridge.reason_start) + std::string(string_utils::trim_white_space(method)) + ".";
    return command_failure(dispatch_disabled_legacy_bridge(bridge.domain, bridge.legacy_method, reason,
                                                           context.state<GatewayRuntimeState>()));
}

} // namespace

std::string dispatch_disabled_legacy_bridge(std::string_view domain, std::string_view legacy_method,
                                            std::string_view reason, GatewayRuntimeState& state)
{
    std::string const command_id = gateway_client::next_gateway_command_id("desktop_legacy_disabled");
    auto frame = gateway_client::build_legacy_bridge_disabled_frame(domain, legacy_method, reason, command_id);
    if (!frame)
        return std::move(frame.error());
    std::string refusal = std::string(legacy_method) + " is disabled: " + std::string(reason);
    if (auto queued = gateway_runtime::dispatch_gateway_frame(state, std::move(*frame)); !queued)
        refusal += "; Gateway dispatch failed: " + queued.error();
    return refusal;
}

bool contains_cua_unsafe_bridge_key(Json const& value)
{
    if (value.is_object()) {
        for (auto const& item : value.items()) {
            if (std::ranges::find(UNSAFE_BRIDGE_KEYS, std::string_view(item.key())) != UNSAFE_BRIDGE_KEYS.end())
                return true;
        }
        return std::ranges::any_of(value, [](Json const& member) { return contains_cua_unsafe_bridge_key(member); });
    }
    if (value.is_array())
        return std::ranges::any_of(value, [](Json const& item) { return contains_cua_unsafe_bridge_key(item); });
    return false;
}

CommandResult arm_deep_suggest(CommandContext& context)
{
    return command_failure(dispatch_disabled_legacy_bridge(
        "workspace-suggestions", "armDeepSuggest",
        "Deep workspace suggestions are disabled until a Gateway suggestions plan is implemented.",
        context.state<GatewayRuntimeState>()));
}

CommandResult suggest_tour_tasks(CommandContext& context)
{
    return command_failure(dispatch_disabled_legacy_bridge(
        "workspace-suggestions", "suggestTourTasks",
        "Tour task suggestions are disabled until a Gateway suggestions plan is implemented.",
        context.state<GatewayRuntimeState>()));
}

CommandResult gateway_cua_legacy_bridge(CommandContext& context) { return refuse_bridge_call(context, CUA_BRIDGE); }

CommandResult gateway_session_legacy_bridge(CommandContext& context)
{
    return refuse_bridge_call(context, SESSION_BRIDGE);
}

} // namespace gateway_commands
