/*
 * Command names from the caller are held against the list of their family before a frame is built.
 * Four families share one procedure with a single refusal text; managed skills have their own,
 * since they trim the name and tell a bad name from bad params. Accepted calls, and the fixed
 * skills list, end in the same small wrapper around the common frame builder.
 */
#include "gateway/client/command_families.h"

#include "gateway/client/command_frame.h"
#include "support/unicode_trim.h"

#include <algorithm>
#include <span>

namespace gateway_client {

static Json command_frame(std::string_view name, Json params, std::string_view command_id)
{
    return build_gateway_command_frame(name, std::move(params), std::nullopt, command_id);
}

// Takes a span because the lists are arrays of different sizes, hence of different types.
static bool is_listed(std::span<std::string_view const> names, std::string_view name)
{
    return std::ranges::find(names, name) != names.end();
}

// The shared procedure of the families whose name and params refusals share one text.
static std::expected<Json, std::string> build_family_frame(std::span<std::string_view const> names,
                                                           std::string_view refusal, std::string_view name,
                                                           Json params, std::string_view command_id)
{
    // A null `params` is refused like an array: a command without parameters needs an empty
    // object.
    if (!is_listed(names, name) || !params.is_object())
        return std::unexpected(std::string(refusal));
    return command_frame(name, std::move(params), command_id);
}

std::expected<Json, std::string> build_hook_frame(std::string_view name, Json params, std::string_view command_id)
{
    return build_family_frame(HOOK_COMMANDS, "hook.command_not_allowed", name, std::move(params), command_id);
}

// "agent.config.list" is on this list and on that of build_agent_config_frame, so both accept it
// and build the same frame.
std::expected<Json, std::string> build_agent_frame(std::string_view name, Json params, std::string_view command_id)
{
    return build_family_frame(AGENT_COMMANDS, "agent.command_not_allowed", name, std::move(params), command_id);
}

std::expected<Json, std::string> build_agent_config_frame(std::string_view name, Json params,
                                                          std::string_view command_id)
{
    return build_family_frame(AGENT_CONFIG_COMMANDS, "agent_config.command_not_allowed", name, std::move(params),
                              command_id);
}

std::expected<Json, std::string> build_scheduled_task_frame(std::string_view name, Json params,
                                                            std::string_view command_id)
{
    return build_family_frame(SCHEDULED_TASK_COMMANDS, "scheduled_task.command_not_allowed", name, std::move(params),
                              command_id);
}

std::expected<Json, std::string> build_managed_skill_frame(std::string_view name, Json params,
                                                           std::string_view command_id)
{
    std::string_view const trimmed = string_utils::trim_white_space(name);
    // The name is tested before the params, so an unlisted name with an array as params reports
    // the name.
    if (!is_listed(MANAGED_SKILL_COMMANDS, trimmed))
        return std::unexpected(std::string("managed_skill.command_not_allowed"));
    if (!params.is_object())
        return std::unexpected(std::string("managed_skill.params_invalid"));
    // Sends the trimmed name, the one that was checked: " skills.package.stage " goes out without
    // its spaces, while the other families refuse a padded name.
    return command_frame(trimmed, std::move(params), command_id);
}

Json build_skills_list_frame(std::string_view command_id)
{
    return command_frame("skills.list", Json::object(), command_id);
}

} // namespace gateway_client
