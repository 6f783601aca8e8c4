/*
 * Binds the interface's command names to bodies that unpack JSON arguments, call the attachment or
 * workspace code and turn its outcome into a CommandResult. A body that gets an error back moves
 * its text into command_failure. Successful answers are OrderedJson values still to be serialised,
 * except for the image command, which hands over finished JSON text as ReadyJson. The table at the
 * end ties each name to its body and states where it runs.
 */
#include "attachments/commands.h"

#include "root_support/renderer_fs_access.h"
#include "attachments/attachment_parse.h"
#include "attachments/clipboard_files.h"
#include "attachments/image_data_url.h"
#include "gateway/runtime/runtime_state.h"
#include "attachments/workspace_scan.h"
#include "support/ready_json.h"

#include <array>

namespace attachments {

// Wraps the text as a JSON string value that is still to be quoted and escaped. Text that is
// already JSON must go through ReadyJson instead, or it would be quoted twice.
static CommandResult text_or_failure(std::expected<std::string, std::string> result)
{
    if (!result)
        return command_failure(std::move(result.error()));
    return OrderedJson(std::move(*result));
}

static CommandResult materialize_clipboard_files_body(CommandContext& context)
{
    std::vector<ClipboardFilePayload> files;
    Json items = context.take("files");
    files.reserve(items.size());
    for (auto& item : items) {
        // The base64 text is moved out through a mutable reference, because a batch may hold
        // hundreds of megabytes. A missing or non-string dataBase64 makes get_ref throw, which
        // ends the command before any file is written.
        ClipboardFilePayload file{.data_base64 = std::move(item["dataBase64"].get_ref<std::string&>())};
        // A name that is absent or not a string stays empty, and the file is then named after its
        // position in the batch.
        if (auto name = item.find("name"); name != item.end() && name->is_string())
            file.name = name->get<std::string>();
        files.push_back(std::move(file));
    }
    auto paths = materialize_clipboard_files(files);
    if (!paths)
        return command_failure(std::move(paths.error()));
    return OrderedJson(std::move(*paths));
}

static CommandResult read_image_data_url_body(CommandContext& context)
{
    // Kept in a local because the call below receives only a view into this string.
    auto const mime_type = context.get_optional<std::string>("mimeType");
    auto text = read_image_data_url_json(context.state<RendererFsAccess>(), context.get<std::string>("path"),
                                         mime_type ? std::optional<std::string_view>(*mime_type) : std::nullopt,
                                         context.get_optional<std::uint32_t>("maxImageEdge"));
    if (!text)
        return command_failure(std::move(text.error()));
    // The text already carries its own quotes, so it must not be wrapped as a JSON string again.
    return ReadyJson(std::move(*text));
}

static CommandResult parse_attachment_for_context_body(CommandContext& context)
{
    auto parsed = parse_attachment_for_context(context.state<gateway_runtime::GatewayRuntimeState>(),
                                               context.take("attachment"),
                                               context.get_optional<std::string>("sessionId"));
    if (!parsed)
        return command_failure(std::move(parsed.error()));
    return OrderedJson(std::move(*parsed));
}

static CommandResult scan_workspace_folders_body(CommandContext& context)
{
    auto const& input = context.value("input");
    // Both extension lists are required, since at() throws when one is missing.
    workspace_scan::ScanInput scan{
        .primary_exts = input.at("primary_exts").get<std::vector<std::string>>(),
        .secondary_exts = input.at("secondary_exts").get<std::vector<std::string>>(),
    };
    // An absent or non-boolean scan_cloud leaves the default of ScanInput in place.
    if (auto cloud = input.find("scan_cloud"); cloud != input.end() && cloud->is_boolean())
        scan.scan_cloud = cloud->get<bool>();
    OrderedJson answer = OrderedJson::array();
    for (auto const& result : workspace_scan::scan_workspace_folders(scan))
        answer.push_back(workspace_scan::to_ordered_json(result));
    return answer;
}

static CommandResult create_workspace_folder_body(CommandContext&)
{
    return text_or_failure(workspace_scan::create_workspace_folder());
}

static CommandResult create_desktop_project_folder_body(CommandContext& context)
{
    return text_or_failure(workspace_scan::create_desktop_project_folder(context.get<std::string>("name")));
}

CommandBindings command_bindings()
{
    // Static storage keeps the array alive after the return, so a CommandBindings that merely
    // refers to it stays valid.
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "materialize_clipboard_files", .body = materialize_clipboard_files_body, .run_on = RunOn::BlockingPool},
        // It applies the renderer read rule, so it waits behind the grants and revokes sent before it.
        CommandBinding{.name = "read_image_data_url", .body = read_image_data_url_body, .run_on = RunOn::BlockingPool,
                       .lane = CommandLane::RendererFiles},
        CommandBinding{.name = "parse_attachment_for_context", .body = parse_attachment_for_context_body},
        CommandBinding{.name = "scan_workspace_folders", .body = scan_workspace_folders_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "create_workspace_folder", .body = create_workspace_folder_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "create_desktop_project_folder", .body = create_desktop_project_folder_body,
                       .run_on = RunOn::BlockingPool},
    };
    return BINDINGS;
}

} // namespace attachments
