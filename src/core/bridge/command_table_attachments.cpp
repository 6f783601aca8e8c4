// Entries of the attachment, workspace-folder and screen-capture commands.
#include "core/bridge/command_table_entries.h"

#include <array>

namespace command_table_detail {

// One pasted file; its bytes travel as base64 text.
static RecordSpec const& clipboard_file_payload()
{
    // Built once, on the first call, and kept until the program ends, so a table entry may go on
    // referring to it. A payload without `name` still fits the record, while one without
    // `dataBase64` does not.
    static RecordSpec const s_record{
        .name = "ClipboardFilePayload",
        .fields = {
            {.name = "dataBase64", .type = ValueType::Text},
            {.name = "name", .type = ValueType::Text, .presence = Presence::Optional},
        },
    };
    return s_record;
}

// The selection drawn in a capture overlay, in preview pixels; width and height may be negative.
static RecordSpec const& screenshot_selection()
{
    // The F64 type sets no sign or range. With x = 300 and width = -200 the selection spans 100 to
    // 300, so x is then its right edge and must not be taken for the left one.
    static RecordSpec const s_record{
        .name = "ScreenshotSelection",
        .fields = {
            {.name = "x", .type = ValueType::F64},
            {.name = "y", .type = ValueType::F64},
            {.name = "width", .type = ValueType::F64},
            {.name = "height", .type = ValueType::F64},
        },
    };
    return s_record;
}

// What the workspace-folder scan looks for; its keys are snake_case on the wire.
static RecordSpec const& scan_input()
{
    // Both extension lists must be present, though either may be empty, and `scan_cloud` may be
    // left out. Changing these keys to the camelCase used by the command arguments would stop them
    // matching what the interface sends.
    static RecordSpec const s_record{
        .name = "ScanInput",
        .fields = {
            {.name = "primary_exts", .type = ValueType::List, .element = ValueType::Text},
            {.name = "secondary_exts", .type = ValueType::List, .element = ValueType::Text},
            {.name = "scan_cloud", .type = ValueType::Boolean, .presence = Presence::Optional},
        },
    };
    return s_record;
}

// Appends the entries one by one, so their order here is their registration order. The argument
// builders such as `text` and `app` come from `arg`, while `capture_manager` and `optional_text`
// come from the shared header.
void add_attachment_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(answered_inline("read_clipboard_file_paths"));
    table.push_back(
        synchronous("materialize_clipboard_files", {list_of_records("files", clipboard_file_payload())}));
    // Only text has a shorthand for optional arguments, so `maxImageEdge` is wrapped by hand.
    table.push_back(answered_inline("read_image_data_url", {
        renderer_fs_state(),
        text("path"),
        optional_text("mimeType"),
        optional(u32("maxImageEdge")),
    }));
    table.push_back(asynchronous_blocking("start_screenshot_capture", {app(), optional(boolean("hideMainWindow"))}));
    table.push_back(answered_inline("open_screen_capture_settings"));
    table.push_back(synchronous("get_screenshot_capture_state", {capture_manager(), optional_text("monitorId")}));
    table.push_back(answered_inline("get_screenshot_preview", {capture_manager(), optional_text("monitorId")}));
    table.push_back(answered_inline("get_screenshot_cursor_position", {app()}));
    table.push_back(
        asynchronous_blocking("switch_screenshot_monitor", {app(), capture_manager(), text("monitorId")}));
    table.push_back(asynchronous("list_screenshot_windows"));
    table.push_back(synchronous("close_screenshot_window_list", {app(), capture_manager()}));
    // The window must be named by the caller, but the monitor may be left out, as in the other
    // capture entries that use `optional_text` for it.
    table.push_back(asynchronous_blocking("capture_screenshot_window", {
        app(),
        capture_manager(),
        text("windowId"),
        optional_text("monitorId"),
    }));
    // Static storage keeps the choices alive after this function returns, which matters if the
    // argument refers to them instead of copying them. The size is part of the type: a third
    // action also needs the 2 raised to 3, or the code does not compile.
    static constexpr std::array<std::string_view, 2> FINISH_ACTIONS = {"copy", "confirm"};
    table.push_back(asynchronous_blocking("finish_screenshot_capture", {
        app(),
        capture_manager(),
        record("selection", screenshot_selection()),
        one_of("action", FINISH_ACTIONS),
        optional_text("monitorId"),
    }));
    table.push_back(answered_inline("discard_screenshot_attachment", {text("path")}));
    table.push_back(synchronous("cancel_screenshot_capture", {app(), capture_manager()}));
    // The attachment must be sent, but `any` leaves its shape for the command body to interpret.
    table.push_back(asynchronous("parse_attachment_for_context", {
        gateway_state(),
        any("attachment"),
        optional_text("sessionId"),
    }));
    // The record sits under its own key, so a minimal call looks like {"input": {"primary_exts":
    // ["md"], "secondary_exts": []}}.
    table.push_back(synchronous("scan_workspace_folders", {record("input", scan_input())}));
    table.push_back(synchronous("create_workspace_folder"));
    table.push_back(synchronous("create_desktop_project_folder", {text("name")}));
}

} // namespace command_table_detail
