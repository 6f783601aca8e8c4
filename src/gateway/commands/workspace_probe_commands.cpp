#include "gateway/commands/workspace_probe_commands.h"

#include "gateway/client/workspace_frames.h"
#include "gateway/commands/workspace_query.h"
#include "gateway/runtime/runtime_state.h"

#include <array>
#include <cstdint>
#include <vector>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

CommandResult probe_workspace_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto root_path = optional_text(context, "rootPath");
    bool const known_deleted = flag(context, "knownDeleted");
    return workspace_query_command(state, "desktop_workspace_probe", [&](std::string_view id) {
        return gateway_client::build_workspace_probe_frame(view_of(root_path), std::nullopt, known_deleted, id);
    });
}

// The scan and the inventory differ only in the frame name and the identifier prefix.
CommandResult scan_body(CommandContext& context, bool inventory)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto workspace_root = optional_text(context, "workspaceRoot");
    auto max_depth = context.get_optional<std::uint32_t>("maxDepth");
    auto exclude = context.get_optional<std::vector<std::string>>("exclude");
    auto const prefix = inventory ? "desktop_workspace_inventory" : "desktop_workspace_scan";
    return workspace_query_command(state, prefix, [&](std::string_view id) {
        return gateway_client::build_scan_workspace_repos_frame(view_of(workspace_root), std::nullopt, max_depth,
                                                                exclude, inventory, id);
    });
}

CommandResult scan_workspace_repos_body(CommandContext& context)
{
    return scan_body(context, false);
}

CommandResult scan_repo_inventory_body(CommandContext& context)
{
    return scan_body(context, true);
}

} // namespace

CommandBindings workspace_probe_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "probe_workspace", .body = probe_workspace_body},
        CommandBinding{.name = "scan_workspace_repos", .body = scan_workspace_repos_body},
        CommandBinding{.name = "scan_repo_inventory", .body = scan_repo_inventory_body},
    };
    return BINDINGS;
}

} // namespace gateway_commands
