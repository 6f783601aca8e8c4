#include "gateway/commands/managed_skill_commands.h"

#include "core/command_state/pending_response_registries.h"
#include "core/command_state/wait_for_pending_response.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"

#include <algorithm>
#include <array>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

constexpr std::uint64_t LONGEST_MANAGED_SKILL_WAIT_MS = 1'200'000;

CommandResult family_body(CommandContext& context, PassThroughFamily const& family, std::chrono::milliseconds wait)
{
    auto const name = context.get<std::string>("name");
    return run_pass_through_command(context.state<GatewayRuntimeState>(), family, name, context.value("params"),
                                    wait);
}

// The families' own waits, as opposed to a caller's timeoutMs, are fixed ones a test may shorten.
std::chrono::milliseconds fixed_wait(CommandContext& context, std::chrono::milliseconds wait)
{
    return gateway_runtime::reply_wait(context.state<GatewayRuntimeState>(), wait);
}

CommandResult managed_skill_command(CommandContext& context)
{
    auto const asked = context.get_optional<std::uint64_t>("timeoutMs");
    auto const wait = managed_skill_wait_timeout(asked);
    return family_body(context, MANAGED_SKILL_PASS_THROUGH, asked ? wait : fixed_wait(context, wait));
}

CommandResult hook_command(CommandContext& context)
{
    return family_body(context, HOOK_PASS_THROUGH, fixed_wait(context, HOOK_PASS_THROUGH.texts.timeout));
}

CommandResult agent_command(CommandContext& context)
{
    return family_body(context, AGENT_PASS_THROUGH, fixed_wait(context, AGENT_PASS_THROUGH.texts.timeout));
}

CommandResult agent_config_command(CommandContext& context)
{
    return family_body(context, AGENT_CONFIG_PASS_THROUGH,
                       fixed_wait(context, AGENT_CONFIG_PASS_THROUGH.texts.timeout));
}

CommandResult scheduled_task_command(CommandContext& context)
{
    return family_body(context, SCHEDULED_TASK_PASS_THROUGH,
                       fixed_wait(context, SCHEDULED_TASK_PASS_THROUGH.texts.timeout));
}

// Its prefix is none the router resolves, so the Gateway's answer reaches the page as a `gateway:frame` event.
CommandResult list_skills(CommandContext& context)
{
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_skills_list",
                                   [](std::string_view id) -> std::expected<Json, std::string> {
                                       return gateway_client::build_skills_list_frame(id);
                                   });
}

} // namespace

std::chrono::milliseconds managed_skill_wait_timeout(std::optional<std::uint64_t> timeout_ms)
{
    if (!timeout_ms)
        return command_state::MANAGED_SKILL_FAMILY.timeout;
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 1, LONGEST_MANAGED_SKILL_WAIT_MS));
}

void clear_pending_managed_skill_response(std::string_view command_id)
{
    command_state::clear_pending_managed_skill_response(command_id);
}

CommandResult run_pass_through_command(GatewayRuntimeState& state, PassThroughFamily const& family,
                                       std::string_view name, Json params, std::chrono::milliseconds wait)
{
    return run_gateway_command(
        family.texts.caller_prefixes.front(),
        [&](std::string_view id) { return family.build(name, std::move(params), id); },
        [&](std::string id, Json frame) {
            return answer_outcome(command_state::wait_for_pending_response(
                command_state::pending_managed_skill_response_state(), id, family.texts, wait,
                [&] { return gateway_runtime::dispatch_gateway_frame(state, std::move(frame)); }));
        });
}

CommandBindings managed_skill_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "managed_skill_command", .body = managed_skill_command},
        CommandBinding{.name = "hook_command", .body = hook_command},
        CommandBinding{.name = "agent_command", .body = agent_command},
        CommandBinding{.name = "agent_config_command", .body = agent_config_command},
        CommandBinding{.name = "scheduled_task_command", .body = scheduled_task_command},
        CommandBinding{.name = "list_skills", .body = list_skills},
    };
    return BINDINGS;
}

} // namespace gateway_commands
