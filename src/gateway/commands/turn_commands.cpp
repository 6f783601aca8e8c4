#include "gateway/commands/turn_commands.h"

#include "gateway/commands/background_tasks.h"
#include "gateway/commands/legacy_bridges.h"
#include "gateway/commands/permissions.h"
#include "gateway/commands/steer.h"
#include "gateway/commands/suggestions.h"
#include "gateway/commands/turn_interaction.h"
#include "gateway/commands/turn_recovery.h"

#include <array>

namespace gateway_commands {

CommandBindings turn_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "abort", .body = abort},
        CommandBinding{.name = "get_session_turn_states", .body = get_session_turn_states},
        CommandBinding{.name = "permission_response", .body = permission_response},
        CommandBinding{.name = "permission_mode_get", .body = permission_mode_get},
        CommandBinding{.name = "permission_mode_set", .body = permission_mode_set},
        CommandBinding{.name = "list_background_tasks", .body = list_background_tasks},
        CommandBinding{.name = "stop_background_task", .body = stop_background_task},
        CommandBinding{.name = "remove_background_task", .body = remove_background_task},
        CommandBinding{.name = "steer", .body = steer},
        CommandBinding{.name = "force_answer", .body = force_answer},
        CommandBinding{.name = "abort_cua", .body = abort_cua},
        CommandBinding{.name = "cua_wait_decision", .body = cua_wait_decision},
        CommandBinding{.name = "plan_response", .body = plan_response},
        CommandBinding{.name = "question_response", .body = question_response},
        CommandBinding{.name = "set_planning_mode", .body = set_planning_mode},
        CommandBinding{.name = "arm_deep_suggest", .body = arm_deep_suggest},
        CommandBinding{.name = "suggest_tour_tasks", .body = suggest_tour_tasks},
        CommandBinding{.name = "gateway_cua_legacy_bridge", .body = gateway_cua_legacy_bridge},
        CommandBinding{.name = "gateway_session_legacy_bridge", .body = gateway_session_legacy_bridge},
        CommandBinding{.name = "suggest_actions", .body = suggest_actions},
    };
    return BINDINGS;
}

} // namespace gateway_commands
