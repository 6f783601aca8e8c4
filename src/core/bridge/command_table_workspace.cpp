// Entries of the workspace, tooling and connector commands. Every one of them talks to the Gateway
// and so takes its runtime state, except the constant sync-guard version query.
#include "core/bridge/command_table_entries.h"

namespace command_table_detail {

// Adds the template snapshot, dependency sync and runtime entries. The Gateway state in each list
// is supplied by the program from its shared states; the remaining items are keys the page sends.
static void add_template_sync_and_runtime_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("prepare_template_snapshot", {
        gateway_state(),
        text("snapshotPrepareId"),
        text("managedPackageRef"),
        text("expectedContentDigest"),
    }));
    // Not of the asynchronous kind, so the dispatcher runs its body inside handle_command, on the
    // event loop, unless the binding asks for the blocking pool. A body bound without that pool
    // must therefore be quick and may not have a lane.
    table.push_back(synchronous("template_dependency_sync_guard_version"));
    // Only the two ids and the dependency list are required. The list's elements are declared as
    // Any, so their shape is not fixed here and the body has to examine each one.
    table.push_back(asynchronous("sync_template_dependencies", {
        gateway_state(),
        text("templateId"),
        text("templateInstanceId"),
        list_of("dependencies", ValueType::Any),
        optional_text("templateMarkdown"),
        optional_text("templateFilename"),
        optional_text("sourceTemplateId"),
        optional(boolean("retainBindings")),
        optional(any("syncGuard")),
        optional_text("expectedAuthoringContentDigest"),
    }));
    // Here the instance id is the required key and templateId may be missing, the reverse of what
    // one might expect after sync_template_dependencies, which requires both. The ids to look up
    // are declared as text elements.
    table.push_back(asynchronous("get_template_dependency_bindings", {
        gateway_state(),
        optional_text("templateId"),
        text("templateInstanceId"),
        list_of("dependencyIds", ValueType::Text),
    }));
    table.push_back(asynchronous("python_runtime_status", {gateway_state()}));
    table.push_back(asynchronous("python_runtime_warmup", {gateway_state()}));
    table.push_back(asynchronous("runtime_deps_status", {gateway_state()}));
    table.push_back(asynchronous("runtime_deps_gc", {gateway_state()}));
}

// Adds the worktree, branch and repository entries. Those tied to a session require sessionId,
// while the others work from paths that are mostly optional, so their bodies must cope with a call
// that names no directory.
static void add_worktree_and_git_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("merge_worktree", {gateway_state(), text("sessionId")}));
    table.push_back(asynchronous("get_worktree_status", {gateway_state(), text("sessionId")}));
    // Only the session and the working directory are required. The eight texts after them are
    // independent of each other here: a branchName can arrive without a branchMode, and branchMode
    // is free text, so the body has to settle both the combination and the accepted modes.
    table.push_back(asynchronous("ensure_worktree", {
        gateway_state(),
        text("sessionId"),
        text("workDir"),
        optional_text("projectRoot"),
        optional_text("title"),
        optional_text("baseRef"),
        optional_text("branchMode"),
        optional_text("branchName"),
        optional_text("baseBranch"),
        optional_text("branchPrefix"),
        optional_text("worktreePrefix"),
    }));
    // discardChanges may be missing, which is a third case beside true and false. The body must
    // give it a meaning, since the declaration supplies none.
    table.push_back(
        asynchronous("discard_worktree", {gateway_state(), text("sessionId"), optional(boolean("discardChanges"))}));
    table.push_back(asynchronous("prune_worktrees", {gateway_state(), optional_text("workDir")}));
    table.push_back(asynchronous("list_worktrees", {gateway_state(), optional_text("workDir")}));
    table.push_back(asynchronous("list_git_branches", {gateway_state(), optional_text("workDir")}));
    table.push_back(
        asynchronous("probe_workspace", {gateway_state(), optional_text("rootPath"), optional(boolean("knownDeleted"))}));
    table.push_back(asynchronous("git_workspace_changes", {gateway_state(), optional_text("rootPath")}));
    // The file is required though the root is not: a diff is of one named file, whereas
    // git_workspace_changes takes no file at all.
    table.push_back(asynchronous("git_workspace_diff", {gateway_state(), optional_text("rootPath"), text("filePath")}));
    // No page value is required, so an object without any of these keys fits. Unlike
    // ensure_worktree it takes no sessionId, so nothing in the call ties the new worktree to a
    // session.
    table.push_back(asynchronous("create_worktree", {
        gateway_state(),
        optional_text("repoRoot"),
        optional_text("projectRoot"),
        optional_text("baseRef"),
        optional_text("name"),
    }));
    table.push_back(asynchronous("delete_worktree", {
        gateway_state(),
        text("worktreePath"),
        optional_text("repoRoot"),
        optional_text("projectRoot"),
        optional(boolean("force")),
    }));
    table.push_back(asynchronous("create_branch", {
        gateway_state(),
        text("branchName"),
        optional_text("rootPath"),
        optional(boolean("requireClean")),
    }));
    table.push_back(asynchronous("switch_branch", {gateway_state(), text("branchName"), optional_text("rootPath")}));
    // Both scans take the same arguments, so one list serves them and a change to it reaches both.
    // The names are string literals, whose storage lasts for the whole program, so the views stay
    // valid after the loop. The exclude list may be absent, but when present its elements are
    // declared as text.
    for (std::string_view name : {"scan_workspace_repos", "scan_repo_inventory"}) {
        table.push_back(asynchronous(name, {
            gateway_state(),
            optional_text("workspaceRoot"),
            optional(u32("maxDepth")),
            optional(list_of("exclude", ValueType::Text)),
        }));
    }
    table.push_back(asynchronous("init_git_repo", {gateway_state(), text("path")}));
    table.push_back(asynchronous("install_git", {gateway_state()}));
}

static void add_job_and_skill_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    // The cron expression is declared as mere text, so a malformed one such as "every day" fits
    // the declaration and reaches the body, which has to parse it.
    table.push_back(asynchronous("create_job", {
        gateway_state(),
        text("name"),
        text("cron"),
        optional_text("mode"),
        text("prompt"),
    }));
    table.push_back(asynchronous("delete_job", {gateway_state(), text("id")}));
    table.push_back(asynchronous("list_jobs", {gateway_state()}));
    // Carries only the id and no wanted state, unlike mcp_set_enabled, which sends the state in
    // enabled. A caller that needs a definite result cannot express it in this call.
    table.push_back(asynchronous("toggle_job", {gateway_state(), text("id")}));
    table.push_back(asynchronous("list_skills", {gateway_state()}));
    // Has the name and params of the four commands in the loop that follows, but stays outside it
    // because of the extra timeoutMs.
    table.push_back(asynchronous("managed_skill_command", {
        gateway_state(),
        text("name"),
        any("params"),
        optional(u64("timeoutMs")),
    }));
    // The loop variable is the command's own name; text("name") declares a payload key that
    // happens to be spelled the same. A call to hook_command thus carries a second name, along
    // with params, to tell its body which action is meant.
    for (std::string_view name : {"scheduled_task_command", "agent_command", "agent_config_command", "hook_command"})
        table.push_back(asynchronous(name, {gateway_state(), text("name"), any("params")}));
    table.push_back(asynchronous("pick_skill_package_file", {app(), gateway_state()}));
    table.push_back(asynchronous("bind_skill_package_path", {gateway_state(), text("path")}));
    // Token and skillId are required, while the base, the headers and the execution id may be
    // missing. The headers are declared as a map of texts, so a nested object is not a fitting
    // value for one.
    table.push_back(asynchronous("download_shared_skill_package", {
        app(),
        gateway_state(),
        optional_text("corvenathAuthBase"),
        text("token"),
        text("skillId"),
        optional(text_map("headers")),
        optional_text("executionId"),
    }));
}

static void add_profile_and_mcp_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    // maxResults is required and 32 bits wide, so its largest value is 4294967295; the limit is
    // the caller's to choose on each call.
    table.push_back(asynchronous("select_workspace_folders", {
        gateway_state(),
        any("folders"),
        any("profession"),
        u32("maxResults"),
    }));
    // The caller supplies requestId itself, so it already knows the id while the run is still
    // unanswered and can pass it to cancel_understand_user. If the id were handed out only in the
    // answer, it would come too late to cancel.
    table.push_back(asynchronous("run_understand_user", {
        gateway_state(),
        text("requestId"),
        any("profession"),
        optional_text("workspace"),
        text("scanScope"),
        boolean("includeWorkspace"),
        optional(boolean("allowCopy")),
    }));
    table.push_back(asynchronous("cancel_understand_user", {gateway_state(), text("requestId")}));
    table.push_back(asynchronous("soul_read", {gateway_state()}));
    // The first text is the value's type and the quoted one its payload key.
    table.push_back(asynchronous("soul_write", {gateway_state(), text("text")}));
    table.push_back(asynchronous("mcp_list", {gateway_state()}));
    table.push_back(asynchronous("mcp_add", {gateway_state(), text("name"), any("config")}));
    // Differs from mcp_add only by the optional oauthClient, so a payload made for mcp_add also
    // fits this entry.
    table.push_back(asynchronous("mcp_config_upsert", {
        gateway_state(),
        text("name"),
        any("config"),
        optional(any("oauthClient")),
    }));
    table.push_back(asynchronous("mcp_get_editable_config", {gateway_state(), text("name")}));
    table.push_back(asynchronous("mcp_remove", {gateway_state(), text("name")}));
    table.push_back(asynchronous("mcp_reconnect", {gateway_state(), text("name")}));
    table.push_back(asynchronous("mcp_set_enabled", {
        gateway_state(),
        text("name"),
        boolean("enabled"),
        optional_text("traceId"),
    }));
    table.push_back(asynchronous("mcp_approve", {gateway_state(), text("name"), optional_text("scope")}));
    table.push_back(asynchronous("mcp_deny", {gateway_state(), text("name")}));
    table.push_back(asynchronous("mcp_oauth_start", {gateway_state(), text("name")}));
    table.push_back(asynchronous("mcp_oauth_cancel", {gateway_state(), text("name")}));
    table.push_back(asynchronous("mcp_get_stderr", {gateway_state(), text("name"), optional_text("requestId")}));
    // Takes a whole config and no server name, as mcp_test_config does, so the call can describe a
    // server that has not been added. The commands that act on an existing entry take name
    // instead.
    table.push_back(asynchronous("mcp_dry_run", {gateway_state(), any("config"), optional_text("requestId")}));
    table.push_back(asynchronous("mcp_which", {gateway_state(), text("command"), optional_text("requestId")}));
    table.push_back(asynchronous("mcp_test_config", {gateway_state(), any("config")}));
}

// Adds the connector entries. Those that act on one connector mostly carry instanceRef together
// with adapterKind and adapterSchemaVersion. A new command of that sort should require all three,
// so that its body can tell which adapter and schema the caller had in mind.
static void add_connector_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("connector_list", {
        gateway_state(),
        optional_text("definitionOrigin"),
        optional_text("adapterKind"),
        optional(u64("adapterSchemaVersion")),
    }));
    table.push_back(asynchronous("connector_catalog_list", {gateway_state()}));
    table.push_back(asynchronous("connector_status", {gateway_state(), optional(any("instanceRef"))}));
    // There is no instanceRef key here, so if an existing instance is meant, the mutation has to
    // say so. Its content is declared as Any and left to the body.
    table.push_back(asynchronous("connector_config_upsert", {
        gateway_state(),
        text("adapterKind"),
        u64("adapterSchemaVersion"),
        any("mutation"),
        optional(any("oauthClient")),
    }));
    table.push_back(asynchronous("connector_config_import", {
        gateway_state(),
        text("adapterKind"),
        u64("adapterSchemaVersion"),
        any("payload"),
        optional_text("expectedRevision"),
        optional(boolean("dryRun")),
    }));
    // expectedRevision may be left out, so the body must handle both a caller that states the
    // revision it saw and one that does not.
    table.push_back(asynchronous("connector_set_enabled", {
        gateway_state(),
        any("instanceRef"),
        boolean("enabled"),
        text("adapterKind"),
        u64("adapterSchemaVersion"),
        optional_text("expectedRevision"),
    }));
    table.push_back(asynchronous("connector_remove", {
        gateway_state(),
        any("instanceRef"),
        text("adapterKind"),
        u64("adapterSchemaVersion"),
        optional_text("expectedRevision"),
    }));
    for (std::string_view name : {"connector_reconnect", "connector_detect"})
        table.push_back(
            asynchronous(name, {gateway_state(), any("instanceRef"), text("adapterKind"), u64("adapterSchemaVersion")}));
    // Kept apart from the cancel and revoke pair because only the start takes
    // activateAfterAuthorization; the other keys are the same.
    table.push_back(asynchronous("connector_auth_start", {
        gateway_state(),
        any("instanceRef"),
        text("adapterKind"),
        u64("adapterSchemaVersion"),
        optional(boolean("activateAfterAuthorization")),
    }));
    for (std::string_view name : {"connector_auth_cancel", "connector_auth_revoke"})
        table.push_back(
            asynchronous(name, {gateway_state(), any("instanceRef"), text("adapterKind"), u64("adapterSchemaVersion")}));
    // decision is free text at this level, so the body has to reject words it does not know.
    table.push_back(asynchronous("connector_approval_respond", {
        gateway_state(),
        any("instanceRef"),
        text("adapterKind"),
        u64("adapterSchemaVersion"),
        text("decision"),
        optional_text("scope"),
    }));
}

// Adds the package entries, where building and importing are split into a preview and a commit.
// Each commit requires a plan id that its preview does not take, so the caller must have obtained
// a plan first.
static void add_connector_package_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("pick_connector_package_file", {app(), gateway_state()}));
    table.push_back(asynchronous("pick_connector_package_export_file", {app(), gateway_state(), text("suggestedFileName")}));
    table.push_back(asynchronous("prepare_connector_package_publish_file", {gateway_state(), text("suggestedFileName")}));
    table.push_back(asynchronous("connector_package_build_preview", {
        gateway_state(),
        text("clientOperationId"),
        any("instanceRef"),
        text("expectedSourceRevision"),
        optional(any("packageMetadataDraft")),
    }));
    // Carries buildPlanId instead of the preview's instanceRef, so the body has to reach the
    // source through the plan. The expected source revision is sent again, which lets a source
    // changed since the preview be noticed.
    table.push_back(asynchronous("connector_package_build_commit", {
        gateway_state(),
        text("clientOperationId"),
        text("buildPlanId"),
        text("expectedSourceRevision"),
        optional_text("exportFileRef"),
    }));
    table.push_back(asynchronous("connector_package_publication_attach", {
        gateway_state(),
        text("clientOperationId"),
        any("instanceRef"),
        text("expectedSourceRevision"),
        text("packageDigest"),
        text("resourceId"),
        text("releaseRef"),
        optional(u64("installedVersionNo")),
        text("publicationStatus"),
        optional_text("replacesUnpublishedResourceId"),
    }));
    table.push_back(asynchronous("connector_package_import_preview", {
        gateway_state(),
        text("clientOperationId"),
        text("sourceFileRef"),
    }));
    // The consent value is required, so a commit cannot be sent without one, while credentials, a
    // replaced instance and automatic updates are optional.
    table.push_back(asynchronous("connector_package_import_commit", {
        gateway_state(),
        text("clientOperationId"),
        text("importPlanId"),
        text("expectedPackageDigest"),
        any("consent"),
        optional(any("credentialOps")),
        optional(any("replaceInstanceRef")),
        optional(boolean("automaticUpdate")),
    }));
    // Both ways of naming the package are optional, so a call with neither, or with both, fits the
    // declaration and the body must choose.
    table.push_back(asynchronous("connector_package_verify", {
        gateway_state(),
        optional_text("sourceFileRef"),
        optional_text("packageDigest"),
    }));
}

// Adds the memory and rollup entries. Keys differ between neighbours: memory_write takes name but
// memory_delete takes slug, so a payload holding only a name lacks the required key of a deletion.
static void add_memory_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("memory_list", {gateway_state()}));
    table.push_back(asynchronous("memory_search", {gateway_state(), text("query")}));
    table.push_back(asynchronous("memory_write", {
        gateway_state(),
        text("name"),
        text("body"),
        optional_text("kind"),
        optional_text("description"),
    }));
    table.push_back(asynchronous("memory_delete", {gateway_state(), text("slug")}));
    table.push_back(asynchronous("run_distill", {gateway_state()}));
    table.push_back(asynchronous("rollup_proposals_list", {gateway_state()}));
    // Each edited text may be missing on its own, so a proposal can be applied with a new name and
    // no new body, or the other way round.
    table.push_back(asynchronous("rollup_proposal_apply", {
        gateway_state(),
        text("id"),
        optional_text("editedName"),
        optional_text("editedBody"),
    }));
    table.push_back(asynchronous("rollup_proposal_reject", {gateway_state(), text("id")}));
    table.push_back(asynchronous("rollup_run_now", {gateway_state(), optional_text("date")}));
}

// Appends the groups to the caller's vector in this order. A helper left out of this list would
// leave its names out of the table, and CommandDispatcher::create then fails on a binding for one
// of them.
void add_workspace_commands(std::vector<CommandSpec>& table)
{
    add_template_sync_and_runtime_commands(table);
    add_worktree_and_git_commands(table);
    add_job_and_skill_commands(table);
    add_profile_and_mcp_commands(table);
    add_connector_commands(table);
    add_connector_package_commands(table);
    add_memory_commands(table);
}

} // namespace command_table_detail
