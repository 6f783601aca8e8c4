// Pass-through frames of whole Gateway command families (hooks, agents, agent configuration, managed skills and
// scheduled tasks), guarded by a fixed list of names per family, and the fixed "skills.list" frame.
// Pure functions; any thread; no frame carries a trace identifier.
//
// The page names the command and supplies its params object; the backend does not know each command's params, so
// its only guard is the closed name list (exact bytes: no trimming except for managed skills, case significant) and
// the requirement that params be a JSON object, passed on unchanged.
#pragma once

#include "support/json.h"

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace gateway_client {

inline constexpr std::array<std::string_view, 9> HOOK_COMMANDS = {
    "hook.list",        "hook.save",          "hook.remove",           "hook.set_enabled",    "hook.records.query",
    "hook.records.get", "hook.records.clear", "hook.records.location", "hook.config.preview",
};

inline constexpr std::array<std::string_view, 10> AGENT_COMMANDS = {
    "agent.stop_all", "agent.stop_one", "agent.steer",       "agent.send_message",  "agent.detail",
    "agent.resume",   "agent.snapshot", "agent.config.list", "agent.question_list", "agent.question_answer",
};

inline constexpr std::array<std::string_view, 5> AGENT_CONFIG_COMMANDS = {
    "agent.config.list", "agent.config.save", "agent.config.remove", "agent.config.validate", "agent.config.test",
};

inline constexpr std::array<std::string_view, 16> MANAGED_SKILL_COMMANDS = {
    "skills.inventory.list",
    "skills.inventory.detail",
    "skills.inventory.file",
    "skills.package.stage",
    "skills.package.commit",
    "skills.package.replace",
    "skills.inventory.set-enabled",
    "skills.inventory.remove",
    "skills.inventory.refresh",
    "skills.location.reveal",
    "skills.collaboration.attach",
    "skills.collaboration.refresh",
    "skills.collaboration.apply-live",
    "skills.collaboration.publish",
    "skills.collaboration.withdraw",
    "skills.turn.preflight",
};

inline constexpr std::array<std::string_view, 12> SCHEDULED_TASK_COMMANDS = {
    "scheduled_task.run",
    "scheduled_task.run_get",
    "scheduled_task.history_list",
    "scheduled_task.history_remove",
    "scheduled_task.session_task",
    "scheduled_task.projects_sync",
    "scheduled_task.list",
    "scheduled_task.save",
    "scheduled_task.remove",
    "scheduled_task.template_references",
    "scheduled_task.template_delete_begin",
    "scheduled_task.template_delete_finish",
};

// The frame `name` with `params`, or "hook.command_not_allowed" for a name off the list or params that are not an
// object.
[[nodiscard]] std::expected<Json, std::string> build_hook_frame(std::string_view name, Json params,
                                                                std::string_view command_id);

// As build_hook_frame, refusing with "agent.command_not_allowed".
[[nodiscard]] std::expected<Json, std::string> build_agent_frame(std::string_view name, Json params,
                                                                 std::string_view command_id);

// As build_hook_frame, refusing with "agent_config.command_not_allowed".
[[nodiscard]] std::expected<Json, std::string> build_agent_config_frame(std::string_view name, Json params,
                                                                        std::string_view command_id);

// As build_hook_frame, refusing with "scheduled_task.command_not_allowed".
[[nodiscard]] std::expected<Json, std::string> build_scheduled_task_frame(std::string_view name, Json params,
                                                                          std::string_view command_id);

// The name is trimmed first and sent trimmed. A name off the list fails with "managed_skill.command_not_allowed"
// whatever the params; an accepted name with params that are not an object fails with
// "managed_skill.params_invalid".
[[nodiscard]] std::expected<Json, std::string> build_managed_skill_frame(std::string_view name, Json params,
                                                                         std::string_view command_id);

// "skills.list" with empty params; never fails.
[[nodiscard]] Json build_skills_list_frame(std::string_view command_id);

} // namespace gateway_client
