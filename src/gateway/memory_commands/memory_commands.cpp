#include "gateway/memory_commands/memory_commands.h"

#include "gateway/client/memory_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/runtime/runtime_state.h"

#include <array>

namespace gateway_memory_commands {

using gateway_commands::fire_and_forget_command;
using gateway_commands::optional_text;
using gateway_commands::view_of;
using gateway_runtime::GatewayRuntimeState;
namespace frames = gateway_memory_client;

namespace {

// A command whose frame takes nothing but the identifier.
template <Json (*Build)(std::string_view)>
CommandResult without_arguments(CommandContext& context, std::string_view prefix)
{
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), prefix,
                                   [](std::string_view id) { return Build(id); });
}

// A command whose frame takes one required text, sent as it is.
template <Json (*Build)(std::string_view, std::string_view)>
CommandResult with_text(CommandContext& context, std::string_view key, std::string_view prefix)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto const text = context.get<std::string>(key);
    return fire_and_forget_command(state, prefix, [&](std::string_view id) { return Build(text, id); });
}

CommandResult memory_list(CommandContext& context)
{
    return without_arguments<frames::build_memory_list_frame>(context, "desktop_memory_list");
}

CommandResult memory_search(CommandContext& context)
{
    return with_text<frames::build_memory_search_frame>(context, "query", "desktop_memory_search");
}

CommandResult memory_write(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto const name = context.get<std::string>("name");
    auto const body = context.get<std::string>("body");
    auto const kind = optional_text(context, "kind");
    auto const description = optional_text(context, "description");
    return fire_and_forget_command(state, "desktop_memory_write", [&](std::string_view id) {
        return frames::build_memory_write_frame(name, body, view_of(kind), view_of(description), id);
    });
}

CommandResult memory_delete(CommandContext& context)
{
    return with_text<frames::build_memory_delete_frame>(context, "slug", "desktop_memory_delete");
}

CommandResult rollup_proposals_list(CommandContext& context)
{
    return without_arguments<frames::build_rollup_proposals_list_frame>(context, "desktop_rollup_proposals");
}

CommandResult rollup_proposal_apply(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto const id_argument = context.get<std::string>("id");
    auto const edited_name = optional_text(context, "editedName");
    auto const edited_body = optional_text(context, "editedBody");
    return fire_and_forget_command(state, "desktop_rollup_apply", [&](std::string_view id) {
        return frames::build_rollup_proposal_apply_frame(id_argument, view_of(edited_name), view_of(edited_body), id);
    });
}

CommandResult rollup_proposal_reject(CommandContext& context)
{
    return with_text<frames::build_rollup_proposal_reject_frame>(context, "id", "desktop_rollup_reject");
}

CommandResult rollup_run_now(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto const date = optional_text(context, "date");
    return fire_and_forget_command(state, "desktop_rollup_run_now", [&](std::string_view id) {
        return frames::build_rollup_run_now_frame(view_of(date), id);
    });
}

// A distillation is the rollup run without a date; only its identifier tells the two apart.
CommandResult run_distill(CommandContext& context)
{
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_run_distill",
                                   [](std::string_view id) { return frames::build_rollup_run_now_frame({}, id); });
}

CommandResult soul_read(CommandContext& context)
{
    return without_arguments<frames::build_personality_read_frame>(context, "desktop_personality_read");
}

CommandResult soul_write(CommandContext& context)
{
    return with_text<frames::build_personality_write_frame>(context, "text", "desktop_personality_write");
}

} // namespace

CommandBindings memory_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "memory_list", .body = memory_list},
        CommandBinding{.name = "memory_search", .body = memory_search},
        CommandBinding{.name = "memory_write", .body = memory_write},
        CommandBinding{.name = "memory_delete", .body = memory_delete},
        CommandBinding{.name = "rollup_proposals_list", .body = rollup_proposals_list},
        CommandBinding{.name = "rollup_proposal_apply", .body = rollup_proposal_apply},
        CommandBinding{.name = "rollup_proposal_reject", .body = rollup_proposal_reject},
        CommandBinding{.name = "rollup_run_now", .body = rollup_run_now},
        CommandBinding{.name = "run_distill", .body = run_distill},
        CommandBinding{.name = "soul_read", .body = soul_read},
        CommandBinding{.name = "soul_write", .body = soul_write},
    };
    return BINDINGS;
}

} // namespace gateway_memory_commands
