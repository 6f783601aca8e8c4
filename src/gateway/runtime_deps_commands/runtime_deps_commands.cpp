/*
 * Binds two commands to Gateway requests made through the shared GatewayRuntimeState: the status
 * command waits for its reply, while the collecting one returns without waiting for any.
 */
#include "gateway/runtime_deps_commands/runtime_deps_commands.h"

#include "core/command_state/response_families.h"
#include "gateway/client/runtime_deps_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/commands/runtime_deps_status_query.h"
#include "gateway/runtime/runtime_state.h"

#include <array>

namespace gateway_runtime_deps_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

CommandResult runtime_deps_status(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    // The family's fixed timeout passes through reply_wait, so a test that lowers reply_wait_scale
    // shortens this wait too.
    return gateway_commands::answer_outcome(gateway_commands::dispatch_runtime_deps_status_query(
        state, command_state::RUNTIME_DEPS_FAMILY,
        gateway_runtime::reply_wait(state, command_state::RUNTIME_DEPS_FAMILY.timeout)));
}

CommandResult runtime_deps_gc(CommandContext& context)
{
    // The frame is built in a callback because it needs the request id, which is supplied by
    // fire_and_forget_command.
    return gateway_commands::fire_and_forget_command(
        context.state<GatewayRuntimeState>(), "desktop_runtime_deps_gc",
        [](std::string_view id) { return gateway_runtime_deps_client::build_runtime_deps_gc_frame(id); });
}

} // namespace

CommandBindings runtime_deps_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "runtime_deps_status", .body = runtime_deps_status},
        CommandBinding{.name = "runtime_deps_gc", .body = runtime_deps_gc},
    };
    return BINDINGS;
}

} // namespace gateway_runtime_deps_commands
