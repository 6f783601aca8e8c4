// Entries of the template package commands: import, installed templates and export, maintenance,
// connectors, skills, publishing and saved copies.
#include "core/bridge/command_table_entries.h"

namespace command_table_detail {

// Adds the entries that carry an import from start to finish. Commit, retry, cancel and
// acknowledge each require an operationId, while begin takes no value from the page, so the caller
// has to learn the id before it can send one of those four.
static void add_import_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("template_package_broker_select_and_verify_v2_zip", {app(), broker_state()}));
    table.push_back(asynchronous_blocking("template_package_broker_begin_import", {app()}));
    table.push_back(asynchronous_blocking("template_package_broker_commit_import", {app(), text("operationId")}));
    table.push_back(asynchronous_blocking("template_package_broker_retry_import", {app(), text("operationId")}));
    // The cursor may be left out, so a listing can be asked for without one, and the body has to
    // handle its absence.
    table.push_back(asynchronous_blocking("template_package_broker_list_imports", {optional_text("cursor")}));
    table.push_back(asynchronous_blocking("template_package_broker_cancel_import", {text("operationId")}));
    table.push_back(asynchronous_blocking("template_package_broker_acknowledge_import", {text("operationId")}));
    table.push_back(asynchronous_blocking("template_package_broker_compare_import", {text("templateId")}));
}

static void add_installed_template_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    // The renderer write rule guards the template file, hence the renderer file-access state.
    table.push_back(asynchronous_blocking("template_commit_update", {
        renderer_fs_state(),
        text("path"),
        text("expected"),
        text("content"),
        list_of("dependencies", ValueType::Any),
    }));
    // All three page values are optional, so a call naming neither a source template nor a
    // candidate still fits this declaration. Which combinations make sense is for the body to
    // decide.
    table.push_back(asynchronous("template_package_broker_prepare_local_v2", {
        app(),
        broker_state(),
        optional_text("sourceTemplateId"),
        optional_text("sourceTemplateInstanceId"),
        optional(any("candidate")),
    }));
    // The two ids are required and pick the dependency; digest, path, entry and offset only narrow
    // the request and may each be missing.
    table.push_back(asynchronous_blocking("template_package_broker_preview_dependency", {
        app(),
        broker_state(),
        text("templateId"),
        text("dependencyId"),
        optional_text("packageDigest"),
        optional_text("path"),
        optional_text("entry"),
        optional(u64("offset")),
    }));
    table.push_back(asynchronous("template_package_broker_export_v2", {
        app(),
        text("sourceTemplateId"),
        text("suggestedFileName"),
    }));
    // allowAuthored is required, not optional, so the caller must state its choice and no default
    // is implied here.
    table.push_back(asynchronous_blocking("template_package_broker_inspect_local_copy", {
        app(),
        text("templateId"),
        boolean("allowAuthored"),
    }));
}

static void add_maintenance_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous_blocking("template_package_broker_delete_v2", {
        app(),
        text("templateId"),
        text("existingFilePath"),
    }));
    table.push_back(asynchronous("template_package_broker_list_pending_maintenance", {app()}));
    // A retry must name the operation, the template, its instance and the identity revision the
    // caller expects. Making one of them optional would let a call through without the value the
    // body is to compare or look up.
    table.push_back(asynchronous_blocking("template_package_broker_retry_maintenance", {
        app(),
        text("operationId"),
        text("templateId"),
        text("templateInstanceId"),
        u64("expectedIdentityRevision"),
    }));
}

static void add_connector_and_copy_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("template_package_broker_copy_snapshot", {
        app(),
        broker_state(),
        text("managedPackageRef"),
        text("snapshotId"),
        text("templateId"),
        optional_text("templateVersion"),
    }));
    table.push_back(asynchronous("template_package_broker_check_connectors", {
        app(),
        text("templateId"),
        text("templateInstanceId"),
    }));
    table.push_back(asynchronous("template_package_broker_save_as_v2", {
        app(),
        text("sourceTemplateId"),
        text("templateIdHint"),
    }));
    // Takes the Gateway's state, unlike the other entries of these template helpers, so that state
    // must be registered before this command can run.
    table.push_back(asynchronous("template_package_broker_stage_connector_dependency", {
        app(),
        gateway_state(),
        text("templateId"),
        text("dependencyId"),
    }));
    // Both ids are plain text, so swapping source and target still fits the declaration; the key
    // names alone tell the two apart.
    table.push_back(asynchronous("template_package_broker_merge_saved_copy_dependencies", {
        app(),
        text("sourceTemplateId"),
        text("targetTemplateId"),
    }));
    table.push_back(
        asynchronous("template_package_broker_prepare_publish_v2", {app(), broker_state(), text("sourceTemplateId")}));
    table.push_back(asynchronous("template_package_broker_recover_authoring", {
        app(),
        text("templateId"),
        text("existingFilePath"),
    }));
}

// Each helper appends to the caller's vector, so entries land in the order of these calls. The
// dispatcher keeps its own entries by position in the command table and finds that position by
// name, so a name must stay the same here and in its binding.
void add_template_commands(std::vector<CommandSpec>& table)
{
    add_import_commands(table);
    add_installed_template_commands(table);
    add_maintenance_commands(table);
    add_connector_and_copy_commands(table);
}

} // namespace command_table_detail
