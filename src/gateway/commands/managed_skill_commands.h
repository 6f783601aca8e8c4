// The allow-listed pass-through commands of five Gateway families: managed skills, hooks, agents, agent
// configurations and scheduled tasks. The page names an operation and gives its params; the family's frame
// builder checks the name against the family's fixed list and that params is an object, and the command waits in
// the shared managed-skill registry for the routed reply (30 s, or the caller's `timeoutMs` for managed skills).
// The reply never reaches the page as an event: the command's answer is its only view of it. `list_skills` only
// queues "skills.list" and answers null. The backend keeps none of the families' data.
// Bodies of pool tasks; a waiting body blocks for at most the queueing time plus its wait.
#pragma once

#include "core/bridge/command_binding.h"
#include "core/command_state/response_families.h"
#include "gateway/client/command_families.h"
#include "gateway/commands/gateway_command_shape.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_commands {

// How one family turns the operation name, params and command identifier into its frame, or refuses.
using FamilyFrameBuilder = std::expected<Json, std::string> (*)(std::string_view name, Json params,
                                                                std::string_view command_id);

// One waiting family: its texts and identifier prefix, and its builder.
struct PassThroughFamily {
    command_state::ResponseFamily const& texts;
    FamilyFrameBuilder build;
};

inline constexpr PassThroughFamily MANAGED_SKILL_PASS_THROUGH{command_state::MANAGED_SKILL_FAMILY,
                                                             gateway_client::build_managed_skill_frame};
inline constexpr PassThroughFamily HOOK_PASS_THROUGH{command_state::HOOK_FAMILY, gateway_client::build_hook_frame};
inline constexpr PassThroughFamily AGENT_PASS_THROUGH{command_state::AGENT_FAMILY, gateway_client::build_agent_frame};
inline constexpr PassThroughFamily AGENT_CONFIG_PASS_THROUGH{command_state::AGENT_CONFIG_FAMILY,
                                                            gateway_client::build_agent_config_frame};
inline constexpr PassThroughFamily SCHEDULED_TASK_PASS_THROUGH{command_state::SCHEDULED_TASK_FAMILY,
                                                              gateway_client::build_scheduled_task_frame};

// The wait of a managed-skill command for the caller's milliseconds: 30 s when none are given, at least 1 ms and
// at most 20 minutes.
[[nodiscard]] std::chrono::milliseconds managed_skill_wait_timeout(std::optional<std::uint64_t> timeout_ms);

// Drops the entry of `command_id` from the managed-skill registry, so that a command still waiting on it answers
// its family's closed-channel text; a no-op when there is none or the registry's lock is broken.
void clear_pending_managed_skill_response(std::string_view command_id);

// One family operation with its wait: the reply's data (null when it had none), the builder's refusal (nothing
// registered or sent), the dispatch text, the Gateway's "managed_skill.error." text, or the family's lock,
// closed-channel or time-out text. No entry of the call is left behind.
[[nodiscard]] CommandResult run_pass_through_command(gateway_runtime::GatewayRuntimeState& state,
                                                     PassThroughFamily const& family, std::string_view name,
                                                     Json params, std::chrono::milliseconds wait);

// managed_skill_command, hook_command, agent_command, agent_config_command, scheduled_task_command, list_skills.
CommandBindings managed_skill_command_bindings();

} // namespace gateway_commands
