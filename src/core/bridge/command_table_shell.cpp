// Entries of the application shell's own commands, the structured log commands and the Gateway
// diagnostics query.
#include "core/bridge/command_table_entries.h"

namespace command_table_detail {

// One grant as the interface sends it to renderer_fs_allow_paths.
static RecordSpec const& renderer_fs_grant_item()
{
    // A grant may be as short as {"path": "/a"}. Leaving out `recursive` is allowed, so the code
    // that reads the record has to choose what its absence means.
    static RecordSpec const s_record{
        .name = "RendererFsGrantItem",
        .fields = {
            {.name = "path", .type = ValueType::Text},
            {.name = "recursive", .type = ValueType::Boolean, .presence = Presence::Optional},
        },
    };
    return s_record;
}

// One log entry from the interface; only `source` and `event` are required.
static RecordSpec const& log_input()
{
    // Shortens the list below, where 13 of the 15 fields are optional. The two without it are the
    // required ones.
    static constexpr auto OPTIONAL = Presence::Optional;
    // {"source": "ui", "event": "opened"} is a complete entry. `data` is the one field of open
    // type; the others are text, so a number such as a request id must be sent as a string.
    static RecordSpec const s_record{
        .name = "LogInput",
        .fields = {
            {.name = "level", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "source", .type = ValueType::Text},
            {.name = "component", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "event", .type = ValueType::Text},
            {.name = "message", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "category", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "outcome", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "traceId", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "sessionId", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "requestId", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "mode", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "workspace", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "actor", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "target", .type = ValueType::Text, .presence = OPTIONAL},
            {.name = "data", .type = ValueType::Any, .presence = OPTIONAL},
        },
    };
    return s_record;
}

// Each `renderer_fs_` entry here asks for the same state through `renderer_fs_state()`. That
// shared state is what links the grants and the workspace root to the file commands, so a new file
// command should ask for it too.
static void add_bridge_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(answered_inline("ping"));
    table.push_back(answered_inline("desktop_e2e_runtime_active"));
    // Both arguments are required, but only `phase` has a fixed type.
    table.push_back(answered_inline("renderer_startup_diagnostic", {text("phase"), any("payload")}));
    table.push_back(answered_inline("refresh_macos_window_shadow", {app()}));
    // Grants arrive as a list, so one call can carry several paths, each with its own `recursive`
    // setting.
    table.push_back(synchronous("renderer_fs_allow_paths",
                                {renderer_fs_state(), list_of_records("items", renderer_fs_grant_item())}));
    // The path is optional, so a call without a root is well formed and can be told apart from one
    // that names a root.
    table.push_back(synchronous("renderer_fs_set_workspace_root", {renderer_fs_state(), optional_text("path")}));
    table.push_back(answered_inline("renderer_fs_read_file", {renderer_fs_state(), text("path")}));
    // Offset and length are both required u64 values, so neither can be negative. An offset of
    // 4096 with a length of 1024 describes bytes 4096 to 5119; this entry does not compare that
    // range with the file size.
    table.push_back(answered_inline("renderer_fs_read_file_range",
                                    {renderer_fs_state(), text("path"), u64("offset"), u64("length")}));
    // The one `renderer_fs_` entry registered as asynchronous with blocking work; the others are
    // inline or synchronous. Hashing has to read the whole file, so its cost grows with the file
    // size.
    table.push_back(asynchronous_blocking("renderer_fs_sha256_file", {renderer_fs_state(), text("path")}));
    table.push_back(answered_inline("renderer_fs_read_text_file", {renderer_fs_state(), text("path")}));
    table.push_back(answered_inline("renderer_fs_exists", {renderer_fs_state(), text("path")}));
    table.push_back(answered_inline("renderer_fs_read_dir", {renderer_fs_state(), text("path")}));
    table.push_back(answered_inline("renderer_fs_stat", {renderer_fs_state(), text("path")}));
    table.push_back(synchronous("renderer_fs_copy_file", {renderer_fs_state(), text("from"), text("to")}));
    table.push_back(
        answered_inline("renderer_fs_delete_paths", {renderer_fs_state(), list_of("paths", ValueType::Text)}));
    // The contents are a `bytes` argument, unlike the clipboard payload, which carries base64 text
    // in a record.
    table.push_back(answered_inline("renderer_fs_write_file", {renderer_fs_state(), text("path"), bytes("bytes")}));
    table.push_back(synchronous("set_native_app_language", {text("language")}));
    // The language has to be sent with each picker call, even if `set_native_app_language` was
    // called before.
    table.push_back(synchronous("pick_native_files", {text("language"), boolean("multiple")}));
    table.push_back(synchronous("pick_native_directory", {text("language")}));
    // `enabled` is required and the display is optional, so the overlay can be switched without
    // naming a display.
    table.push_back(asynchronous("set_cua_takeover_overlay", {app(), boolean("enabled"), optional_text("displayId")}));
    table.push_back(synchronous("get_keyboard_input_status"));
}

static void add_logging_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(synchronous("open_log_folder"));
    table.push_back(synchronous("get_log_paths"));
    // This entry and the next use the same record, so a field added to it is accepted by both.
    // They differ in the key: `entry` holds one record, `entries` a list of them.
    table.push_back(synchronous("append_log", {record("entry", log_input())}));
    table.push_back(synchronous("append_logs", {list_of_records("entries", log_input())}));
    // Both settings must be sent together, so changing one means repeating the other. The level
    // names are free text as far as this entry is concerned.
    table.push_back(synchronous("set_runtime_log_config", {boolean("logToFile"), list_of("logLevels", ValueType::Text)}));
    table.push_back(synchronous("get_runtime_log_config"));
    // The limit may be absent here and in the next entry, so the number used in that case is
    // chosen outside this table.
    table.push_back(synchronous("create_recent_logs_zip", {optional(u64("limit"))}));
    table.push_back(synchronous("get_recent_runtime_logs", {optional(u64("limit"))}));
}

// Appends the bridge entries, then the logging entries, and places the diagnostics entry last.
void add_shell_commands(std::vector<CommandSpec>& table)
{
    add_bridge_commands(table);
    add_logging_commands(table);
    // NB: The diagnostics query names the Gateway state `state`, unlike every other command that takes it.
    table.push_back(synchronous("get_gateway_diagnostics", {arg::state(StateType::GatewayRuntimeState, "state")}));
}

} // namespace command_table_detail
