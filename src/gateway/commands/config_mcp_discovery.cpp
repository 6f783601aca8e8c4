#include "gateway/commands/config_mcp_discovery.h"

#include "core/command_state/pending_response_registries.h"
#include "core/command_state/wait_for_pending_response.h"
#include "gateway/client/config_frames.h"
#include "gateway/commands/chat_control.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/send_dispatch.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "template_package_broker/foundation/work_folders.h"

#include <array>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;
using gateway_runtime::send_acceptance::GatewaySendFailure;
namespace identity = mcp_editable_config;

DataOutcome dispatch_config_query(GatewayRuntimeState& state, std::chrono::milliseconds timeout)
{
    std::string const command_id = gateway_client::next_gateway_command_id(CONFIG_GET_PREFIX);
    Json frame = gateway_client::build_config_get_frame(command_id);
    // NB: Keyed by the call's own identifier: an unkeyed slot would hand one call's reply, or a reply that came
    // after its time-out, to whichever call happens to wait next.
    return command_state::wait_for_pending_response(
        command_state::pending_config_response_state(), command_id, command_state::CONFIG_FAMILY, timeout,
        [&] { return gateway_runtime::dispatch_gateway_frame(state, std::move(frame)); });
}

void clear_pending_config_response(std::string_view command_id)
{
    command_state::clear_pending_config_response(command_id);
}

CommandResult get_config(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    return answer_outcome(
        dispatch_config_query(state, gateway_runtime::reply_wait(state, command_state::CONFIG_FAMILY.timeout)));
}

CommandResult set_config(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto key = context.get<std::string>("key");
    Json value = context.take("value");
    auto trace_id = optional_text(context, "traceId");
    return fire_and_forget_command(state, CONFIG_SET_PREFIX, [&](std::string_view id) {
        return gateway_client::build_config_set_frame(std::string_view(key), std::move(value), std::move(trace_id),
                                                      id);
    });
}

CommandResult set_config_batch(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    Json config = context.take("config");
    auto trace_id = optional_text(context, "traceId");
    return fire_and_forget_command(state, CONFIG_BATCH_PREFIX, [&](std::string_view id) {
        return gateway_client::build_config_set_snapshot_frame(std::move(config), std::move(trace_id), id);
    });
}

GatewaySendFailure identity_state_failure(std::string message)
{
    return GatewaySendFailure::terminal(IDENTITY_STATE_INVALID_CODE, std::move(message));
}

std::expected<void, GatewaySendFailure> commit_config_snapshot(GatewayRuntimeState& state, Json config,
                                                               std::optional<std::string> trace_id,
                                                               identity::CloudIdentityCell& cell)
{
    auto snapshot = identity::parse_cloud_identity_snapshot(config);
    if (!snapshot)
        return std::unexpected(identity_state_failure(std::move(snapshot.error())));
    auto begun = identity::begin_cloud_identity_transition(*snapshot, cell);
    if (!begun)
        return std::unexpected(identity_state_failure(std::move(begun.error())));

    std::string const command_id = gateway_client::next_gateway_command_id(CONFIG_SNAPSHOT_PREFIX);
    Json frame = gateway_client::build_config_set_snapshot_frame(std::move(config), std::move(trace_id), command_id);
    auto accepted = gateway_runtime::dispatch_gateway_control_frame(state, std::move(frame), command_id);
    if (!accepted) {
        // The abort refuses when a newer snapshot took the pending place (its own call settles the identity) or
        // when this snapshot began nothing because it is already current; either way the state is sound.
        (void)identity::abort_cloud_identity_transition(*snapshot, cell);
        return std::unexpected(std::move(accepted.error()));
    }
    auto confirmed = identity::confirm_cloud_identity_transition(*snapshot, cell);
    if (!confirmed) {
        (void)identity::abort_cloud_identity_transition(*snapshot, cell); // the confirmation's failure is the answer
        return std::unexpected(identity_state_failure(std::move(confirmed.error())));
    }
    return {};
}

CommandResult set_config_snapshot(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    Json config = context.take("config");
    auto committed = commit_config_snapshot(state, std::move(config), optional_text(context, "traceId"));
    if (!committed)
        return std::unexpected(CommandError::object(committed.error().to_json()));
    (void)context.app().runtime().spawn_blocking([] { template_package_broker::sweep_template_root(); }); // best effort
    return OrderedJson(nullptr);
}

CommandBindings config_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "get_config", .body = get_config},
        CommandBinding{.name = "set_config", .body = set_config},
        CommandBinding{.name = "set_config_batch", .body = set_config_batch},
        CommandBinding{.name = "set_config_snapshot", .body = set_config_snapshot},
        CommandBinding{.name = "switch_model", .body = switch_model},
        CommandBinding{.name = "set_work_dir", .body = set_work_dir},
    };
    return BINDINGS;
}

} // namespace gateway_commands
