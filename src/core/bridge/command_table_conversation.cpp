// Entries of the conversation commands: turns, sessions, configuration and background tasks.
#include "core/bridge/command_table_entries.h"

namespace command_table_detail {

// Runs first among the four helpers of add_conversation_commands, so these entries precede the
// configuration, session and task entries in the table.
static void add_turn_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    // Only `message`, `mode` and `attachments` are required of the caller. `attachments` is not
    // wrapped in `optional`, unlike the other lists here, so a message without files has to send
    // an empty list. The values declared with `any` have no shape fixed in this table, so a change
    // to their contents has to be matched in the command body and not here.
    table.push_back(asynchronous("send_message", {
        gateway_state(),
        text("message"),
        text("mode"),
        optional_text("sessionId"),
        // Optional in form only: the body refuses a missing or blank turn id with its own failure.
        optional_text("sessionTurnId"),
        optional_text("reasoningModel"),
        optional(any("reasoningModelSnapshot")),
        list_of("attachments", ValueType::Any),
        optional_text("chatHistoryId"),
        optional_text("traceId"),
        optional_text("displayAs"),
        optional_text("taskTitleSnapshot"),
        optional(any("knowledgeScopes")),
        optional_text("cuaMode"),
        optional(any("skillInvocation")),
        optional(list_of("toolInvocations", ValueType::Any)),
        optional(any("presentation")),
        optional(any("templateDependencyContext")),
        optional_text("outputLanguage"),
        optional(any("questionFollowup")),
        optional(boolean("requiresVision")),
        optional_text("workDir"),
        optional_text("workspaceRoot"),
        optional_text("worktreeEnvironment"),
        optional_text("worktreeBaseRef"),
        optional_text("worktreeBranchMode"),
        optional_text("worktreeBranchName"),
        optional_text("worktreeBaseBranch"),
        optional_text("mainCheckoutPath"),
        optional_text("defaultWriteTarget"),
        optional(list_of("boundRoots", ValueType::Text)),
        optional(list_of("revertedChanges", ValueType::Any)),
    }));
    table.push_back(asynchronous("steer", {gateway_state(), text("message"), text("mode"), optional_text("sessionId")}));
    // Every argument the caller supplies is optional, so a bare abort with no session or turn is
    // well formed. The body therefore has to cope with each of these being absent, alone or
    // together.
    table.push_back(asynchronous("abort", {
        gateway_state(),
        optional_text("sessionId"),
        optional_text("turnId"),
        optional(boolean("recoverInterrupted")),
        optional_text("recoveryPolicy"),
        optional_text("recoveryToken"),
        optional_text("runtimeInstanceId"),
    }));
    table.push_back(asynchronous("abort_cua", {gateway_state(), optional_text("sessionId")}));
    table.push_back(asynchronous("cua_wait_decision", {gateway_state(), text("requestId"), text("decision")}));
    // This entry and the next have the same form: `method` selects the operation as free text and
    // `params` carries its input in whatever shape that operation needs. `params` is not optional,
    // so it has to be sent even for an operation that needs no input.
    table.push_back(asynchronous("gateway_cua_legacy_bridge", {gateway_state(), text("method"), any("params")}));
    table.push_back(asynchronous("gateway_session_legacy_bridge", {gateway_state(), text("method"), any("params")}));
    // Only `mode` is required; the session, visibility, source, scope and directory may each be
    // left out.
    table.push_back(asynchronous("new_chat", {
        gateway_state(),
        text("mode"),
        optional_text("sessionId"),
        optional_text("visibility"),
        optional_text("source"),
        optional_text("scope"),
        optional_text("workDir"),
    }));
    // The session must be named here, whereas `compact` and `force_answer` below accept a call
    // without one.
    table.push_back(asynchronous("reset_session", {gateway_state(), text("sessionId")}));
    table.push_back(asynchronous("switch_model", {gateway_state(), text("model")}));
    table.push_back(asynchronous("set_work_dir", {gateway_state(), text("path"), optional_text("sessionId")}));
    table.push_back(asynchronous("compact", {gateway_state(), optional_text("mode"), optional_text("sessionId")}));
    table.push_back(asynchronous("force_answer", {gateway_state(), optional_text("mode"), optional_text("sessionId")}));
}

// Groups the configuration entries with the replies the interface sends to permission, plan and
// question prompts, and with the undo and restore entries.
static void add_configuration_and_response_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    // `value` is declared with `any` because its type depends on the key. The batch and snapshot
    // entries take a JSON object instead, so one call can carry several keys, for example
    // {"config": {"a": 1, "b": true}}.
    table.push_back(asynchronous("set_config", {gateway_state(), text("key"), any("value"), optional_text("traceId")}));
    table.push_back(asynchronous("set_config_batch", {gateway_state(), object("config"), optional_text("traceId")}));
    table.push_back(asynchronous("set_config_snapshot", {gateway_state(), object("config"), optional_text("traceId")}));
    table.push_back(asynchronous("get_config", {gateway_state()}));
    // The key and the base URL arrive with the call and no gateway state is requested, so the
    // command can try values that the caller holds without going through that state.
    table.push_back(asynchronous("test_api", {
        text("apiKey"),
        text("baseUrl"),
        optional_text("model"),
        optional_text("language"),
    }));
    // `decision` is plain text and not a `one_of` choice, so this entry does not limit which words
    // are accepted.
    table.push_back(asynchronous("permission_response", {
        gateway_state(),
        text("id"),
        text("decision"),
        optional_text("traceId"),
    }));
    table.push_back(asynchronous("permission_mode_get", {gateway_state()}));
    table.push_back(asynchronous("permission_mode_set", {gateway_state(), text("mode")}));
    // `approved` is the one required argument, so {"approved": false} is a complete reply. The
    // edited plan is a single text, while `userPlan` is a list of texts; both may be absent.
    table.push_back(asynchronous("plan_response", {
        gateway_state(),
        optional_text("id"),
        boolean("approved"),
        optional_text("editedPlan"),
        optional(list_of("userPlan", ValueType::Text)),
    }));
    // `answerText` is required even when structured `answers` are sent as well, so a caller with
    // only structured answers still has to supply a text.
    table.push_back(asynchronous("question_response", {
        gateway_state(),
        text("id"),
        text("answerText"),
        optional(any("answers")),
        optional(any("questions")),
        optional(list_of("attachments", ValueType::Any)),
        optional(any("attachmentAnswers")),
        optional_text("sessionId"),
        optional_text("turnId"),
    }));
    // This entry and `undo_all` take no gateway state: the session, the file and the change data
    // all come from the caller. `before` and `after` are optional, so an absent text can be told
    // apart from an empty one.
    table.push_back(asynchronous("undo_change", {
        text("sessionId"),
        text("filePath"),
        optional_text("before"),
        optional_text("type"),
        optional_text("after"),
        optional_text("workDir"),
    }));
    // The list of changes is required but its elements are untyped, so their fields are not
    // described in this entry.
    table.push_back(asynchronous("undo_all", {
        text("sessionId"),
        list_of("changes", ValueType::Any),
        optional_text("workDir"),
    }));
    // `messages` must be sent, if only as an empty list, while the session id may be left out.
    table.push_back(asynchronous("restore_session", {
        gateway_state(),
        text("mode"),
        optional_text("sessionId"),
        list_of("messages", ValueType::Any),
        optional_text("workDir"),
        optional_text("scope"),
    }));
    table.push_back(asynchronous("set_planning_mode", {gateway_state(), optional_text("sessionId"), boolean("enabled")}));
}

// Holds the listing, loading, searching, deleting and updating entries. The size limits among them
// are optional u32 values, which cannot express a negative number.
static void add_session_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    // `mode` and `modes` are independent optional arguments, so the table accepts a call with one,
    // both or neither; which of them wins is not settled here.
    table.push_back(asynchronous("list_sessions", {
        gateway_state(),
        optional_text("query"),
        optional(u32("limit")),
        optional_text("mode"),
        optional(list_of("modes", ValueType::Text)),
        optional_text("scopeWorkDir"),
        optional(boolean("includeAll")),
    }));
    // The cursor is optional here, so a first call can be made before any cursor is known.
    // `load_session_content` below requires one and so depends on the caller already having it.
    table.push_back(asynchronous("load_session", {
        gateway_state(),
        text("sessionId"),
        optional_text("cursor"),
        optional(u32("limit")),
        optional(u32("maxBytes")),
    }));
    // Both the turn ids and the runtime instance id are required, so the caller has to keep the
    // instance id it wants the turns looked up against.
    table.push_back(asynchronous("get_session_turn_states", {
        gateway_state(),
        text("sessionId"),
        list_of("turnIds", ValueType::Text),
        text("runtimeInstanceId"),
    }));
    table.push_back(asynchronous("load_session_content", {
        gateway_state(),
        text("sessionId"),
        text("cursor"),
        optional(u32("maxBytes")),
    }));
    table.push_back(asynchronous("search_session_display", {
        gateway_state(),
        text("sessionId"),
        text("query"),
        optional_text("cursor"),
        optional(u32("limit")),
        optional(u32("maxScanBytes")),
    }));
    // `locator` is plain text to this table, which neither parses it nor describes its format.
    table.push_back(asynchronous("load_session_display_context", {
        gateway_state(),
        text("sessionId"),
        text("locator"),
        optional(u32("maxBytes")),
    }));
    table.push_back(asynchronous("delete_session", {gateway_state(), text("sessionId")}));
    // `updates` is an object, so one call can change several properties; the entry does not list
    // which property names are accepted.
    table.push_back(asynchronous("update_session", {gateway_state(), text("sessionId"), object("updates")}));
}

// The process ids here are u32 values. They are optional next to a task id, but required in
// `stop_process`, which has nothing else to go by.
static void add_task_and_suggestion_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("stop_background_task", {
        gateway_state(),
        text("taskId"),
        optional_text("sessionId"),
        optional(u32("pid")),
    }));
    table.push_back(asynchronous("list_background_tasks", {gateway_state(), text("sessionId")}));
    // Neither `taskId` nor `pid` is required, unlike in `stop_background_task`, where `taskId` is.
    // A call with just the session id therefore passes this entry, and the choice of what to
    // remove then rests with the body.
    table.push_back(asynchronous("remove_background_task", {
        gateway_state(),
        text("sessionId"),
        optional_text("taskId"),
        optional(u32("pid")),
    }));
    // Takes neither a session nor the gateway state, so the number sent is all that identifies the
    // process.
    table.push_back(synchronous("stop_process", {u32("pid")}));
    // The index is unsigned: 0 can be sent, but -1 cannot stand for the last message.
    table.push_back(asynchronous("revert_to_message", {gateway_state(), text("sessionId"), u32("messageIndex")}));
    table.push_back(asynchronous("suggest_tour_tasks", {
        gateway_state(),
        any("profession"),
        optional_text("nickname"),
        text("lang"),
        any("templates"),
        text("mode"),
        text("requestId"),
    }));
    // `count` and `force` have no default in this entry and must be sent each time. `profession`
    // must be sent too, in a shape left open by `any`.
    table.push_back(asynchronous("suggest_actions", {
        gateway_state(),
        optional_text("workspace"),
        any("profession"),
        text("lang"),
        u32("count"),
        text("requestId"),
        boolean("force"),
        optional_text("mode"),
        optional_text("sessionId"),
    }));
    table.push_back(asynchronous("arm_deep_suggest", {gateway_state(), text("sessionId"), text("workspace")}));
}

// The order of these calls is the order of the blocks in the table. Swapping two of them moves
// every entry of both helpers, so keep it as it is wherever registration order matters.
void add_conversation_commands(std::vector<CommandSpec>& table)
{
    add_turn_commands(table);
    add_configuration_and_response_commands(table);
    add_session_commands(table);
    add_task_and_suggestion_commands(table);
}

} // namespace command_table_detail
