/*
 * Gathers the command tables of the application's subsystems into one vector. The function keeps
 * no state and decides nothing itself: it calls one function per table, each declared by a
 * subsystem's own header, and hands the collected results to its caller. What a command does, and
 * how its table is built, stays with the subsystem; this file only names the tables that take
 * part. That is why it includes so many headers and has so little code. A new table needs two
 * things here: its header among the includes and its call in the list.
 */
#include "app/run/command_registration.h"

#include "root_support/commands.h"
#include "attachments/commands.h"
#include "auth/corvenath/commands.h"
#include "auth/corvenath/tovrel_api/commands.h"
#include "app/run/renderer_startup_diagnostic.h"
#include "app/run/shell_commands.h"
#include "gateway/commands/local_commands.h"
#include "gateway/commands/git_commands.h"
#include "gateway/commands/template_dependency_commands.h"
#include "gateway/commands/turn_commands.h"
#include "gateway/commands/workspace_probe_commands.h"
#include "gateway/commands/worktree_commands.h"
#include "gateway/commands/conversation_commands.h"
#include "gateway/commands/config_mcp_discovery.h"
#include "gateway/commands/session_commands.h"
#include "gateway/runtime/commands.h"
#include "gateway/commands/mcp_commands.h"
#include "gateway/commands/connector.h"
#include "gateway/commands/python_runtime_status.h"
#include "gateway/memory_commands/memory_commands.h"
#include "gateway/memory_commands/understand_user_commands.h"
#include "gateway/runtime_deps_commands/runtime_deps_commands.h"
#include "knowledge/object_storage/commands.h"
#include "logging/commands.h"
#include "shell/overlay/commands.h"
#include "gateway/commands/managed_skill_commands.h"
#include "gateway/commands/retired_commands.h"
#include "gateway/commands/package_file_refs.h"
#include "gateway/commands/skill_package_download.h"
#include "auth/corvenath/credential_store.h"
#include "auth/corvenath/login_flow.h"
#include "platform/notifications/commands.h"
#include "platform/open_paths/commands.h"
#include "platform/screenshot_capture/commands.h"
#include "template_package_broker/connectors/connector_check_command.h"
#include "template_package_broker/connectors/connector_staging.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/import_commands/import_command_bodies.h"
#include "template_package_broker/recovery/local_copy_commands.h"
#include "template_package_broker/maintenance/maintenance_commands.h"
#include "template_package_broker/publishing/saved_copies.h"
#include "template_package_broker/publishing/publish_preparation.h"
#include "template_package_broker/publishing/snapshots.h"
#include "template_package_broker/template_write/template_commands.h"
#include "updates/commands.h"

namespace app_run {

// Builds the whole list anew on each call and gives it to the caller by value; nothing is cached
// here, so a caller that needs it more than once should keep the result. A table missing from the
// list is simply absent from the result: neither the compiler nor this function notices. An
// exception from one of the calls leaves the function, and the tables already built are destroyed
// with it, so a caller gets the complete list or none.
std::vector<CommandBindings> all_command_bindings()
{
    // The calls in a braced list run from top to bottom, and the vector keeps that order, so
    // moving a line changes both when its table is built and where it stands. The elements pass
    // through an initializer list, whose contents are const, so each table is copied into the
    // vector and CommandBindings must stay copyable. One namespace may supply several entries:
    // auth_corvenath has five, for example, spread over two places in the list. Look for the full
    // function name, not just the namespace, before adding or removing a line.
    return {
        shell_commands::command_bindings(),
        renderer_diagnostics::command_bindings(),
        renderer_fs::command_bindings(),
        logging::command_bindings(),
        gateway_runtime::command_bindings(),
        cua_overlay::command_bindings(),
        gateway_commands::local_command_bindings(),
        gateway_commands::git_command_bindings(),
        gateway_commands::template_dependency_command_bindings(),
        gateway_commands::workspace_probe_command_bindings(),
        gateway_commands::worktree_command_bindings(),
        attachments::command_bindings(),
        gateway_commands::conversation_command_bindings(),
        auth_corvenath::command_bindings(),
        auth_corvenath::tovrel_command_bindings(),
        auth_corvenath::tovrel_marketplace_command_bindings(),
        knowledge_object_storage::command_bindings(),
        gateway_commands::config_command_bindings(),
        gateway_commands::session_command_bindings(),
        gateway_commands::turn_command_bindings(),
        gateway_commands::managed_skill_command_bindings(),
        gateway_commands::retired_command_bindings(),
        gateway_commands::mcp_command_bindings(),
        gateway_commands::connector_command_bindings(),
        gateway_commands::connector_package_command_bindings(),
        gateway_memory_commands::memory_command_bindings(),
        gateway_memory_commands::understand_user_command_bindings(),
        gateway_runtime_deps_commands::runtime_deps_command_bindings(),
        gateway_commands::python_runtime_status_bindings(),
        gateway_commands::package_file_ref_command_bindings(),
        gateway_commands::skill_package_download_command_bindings(),
        auth_corvenath::login_flow_command_bindings(),
        auth_corvenath::credential_command_bindings(),
        screenshot_capture::command_bindings(),
        notifications::command_bindings(),
        open_paths::command_bindings(),
        updates::command_bindings(),
        template_package_broker::template_command_bindings(),
        template_package_broker::import_commands::command_bindings(),
        template_package_broker::connectors::connector_checks::command_bindings(),
        template_package_broker::local_copy_command_bindings(),
        template_package_broker::connector_staging_command_bindings(),
        template_package_broker::recovery::authoring_recovery_command_bindings(),
        template_package_broker::maintenance_command_bindings(),
        template_package_broker::saved_copy_command_bindings(),
        template_package_broker::snapshot_command_bindings(),
        template_package_broker::publish_command_bindings(),
    };
}

} // namespace app_run
