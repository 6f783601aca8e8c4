/*
 * Binds the names of the screen capture commands to small bodies that translate between the
 * interface and the capture functions. A body reads its arguments from the context, passes them
 * on, with the shared manager where one is needed, and turns the result into JSON or a command
 * failure. The capture logic and the busy check are not here but in the functions called. A new
 * command needs both a body and an entry in the table at the end.
 */
#include "platform/screenshot_capture/commands.h"

#include "platform/screenshot_capture/capture_session.h"
#include "platform/screenshot_capture/capture_trace.h"
#include "platform/screenshot_capture/finish_capture.h"
#include "platform/screenshot_capture/monitor_capture.h"
#include "platform/screenshot_capture/monitor_switch.h"
#include "platform/screenshot_capture/overlays.h"
#include "platform/screenshot_capture/window_capture.h"

#include <array>

namespace screenshot_capture {

// For calls that answer JSON of their own: the value is moved through unchanged and the error text
// becomes the command failure.
static CommandResult json_or_failure(std::expected<OrderedJson, std::string> result)
{
    if (!result)
        return command_failure(std::move(result.error()));
    return std::move(*result);
}

// For calls with nothing to report: success is answered as JSON null, so the caller still receives
// a value.
static CommandResult null_or_failure(std::expected<void, std::string> result)
{
    if (!result)
        return command_failure(std::move(result.error()));
    return OrderedJson(nullptr);
}

// Returns a reference into the context's state, so the bodies share that manager and own nothing
// of it.
static ScreenshotCaptureManager& manager_of(CommandContext& context)
{
    return context.state<ScreenshotCaptureManager>();
}

static CommandResult start_body(CommandContext& context)
{
    // A missing "hideMainWindow" counts as true; the caller has to send false to keep the window
    // up.
    bool const hide = context.get_optional<bool>("hideMainWindow").value_or(true);
    auto started = start_screenshot_capture(context.app(), manager_of(context), hide);
    // This error is structured, unlike the plain texts of the other commands, so it is passed on
    // as a JSON object and not through command_failure.
    if (!started)
        return std::unexpected(CommandError::object(started.error().to_json()));
    return OrderedJson(nullptr);
}

static CommandResult state_body(CommandContext& context)
{
    return json_or_failure(get_screenshot_capture_state(manager_of(context), context.get_optional<std::string>("monitorId")));
}

static CommandResult cancel_body(CommandContext& context)
{
    return null_or_failure(cancel_screenshot_capture_session(context.app(), manager_of(context)));
}

static CommandResult preview_body(CommandContext& context)
{
    auto bytes = get_screenshot_preview(manager_of(context), context.get_optional<std::string>("monitorId"));
    if (!bytes)
        return command_failure(std::move(bytes.error()));
    // The bytes are copied into a binary JSON value, which keeps the image from being spelled out
    // as text or as an array of numbers.
    return OrderedJson::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

std::expected<void, std::string> open_screen_capture_settings()
{
    return std::unexpected(std::string(SETTINGS_UNAVAILABLE));
}

static CommandResult settings_body(CommandContext&)
{
    return null_or_failure(open_screen_capture_settings());
}

static CommandResult switch_body(CommandContext& context)
{
    return json_or_failure(
        switch_screenshot_monitor(context.app(), manager_of(context), context.get<std::string>("monitorId")));
}

static CommandResult list_windows_body(CommandContext& context)
{
    return json_or_failure(list_screenshot_windows(context.app(), manager_of(context)));
}

// The page closed its list itself (its Windows button, a press on the picture): the next Escape then cancels.
static CommandResult close_window_list_body(CommandContext& context)
{
    // There is no error to unpack here, so the plain result becomes the JSON answer directly.
    return OrderedJson(close_screenshot_window_list(context.app(), manager_of(context)));
}

static CommandResult capture_window_body(CommandContext& context)
{
    return json_or_failure(capture_screenshot_window(context.app(), manager_of(context),
                                                     context.get<std::string>("windowId"),
                                                     context.get_optional<std::string>("monitorId")));
}

static CommandResult finish_body(CommandContext& context)
{
    Json const& selection = context.value("selection");
    // The numbers are in preview pixels and are passed on as they come. Width and height may be
    // negative, as for a drag up or to the left: crop_rect sorts the edges and scales them to the
    // source.
    ScreenshotSelection const chosen{
        .x = selection.at("x").get<double>(),
        .y = selection.at("y").get<double>(),
        .width = selection.at("width").get<double>(),
        .height = selection.at("height").get<double>(),
    };
    // Only the exact text "copy" selects the clipboard; any other string is treated as a confirm,
    // which writes a file.
    FinishAction const action =
        context.get<std::string>("action") == "copy" ? FinishAction::Copy : FinishAction::Confirm;
    return json_or_failure(finish_screenshot_capture(context.app(), manager_of(context), chosen, action,
                                                     context.get_optional<std::string>("monitorId")));
}

static CommandResult discard_body(CommandContext& context)
{
    // The path is handed over as received; discard_screenshot_attachment does the check that it
    // lies in the output folder.
    return null_or_failure(discard_screenshot_attachment(context.get<std::string>("path")));
}

CommandBindings command_bindings()
{
    // Static storage keeps the table in place after the return, so a view of it stays valid.
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "start_screenshot_capture", .body = start_body},
        CommandBinding{.name = "get_screenshot_capture_state", .body = state_body},
        CommandBinding{.name = "cancel_screenshot_capture", .body = cancel_body},
        CommandBinding{.name = "get_screenshot_preview", .body = preview_body},
        CommandBinding{.name = "open_screen_capture_settings", .body = settings_body},
        CommandBinding{.name = "switch_screenshot_monitor", .body = switch_body},
        CommandBinding{.name = "list_screenshot_windows", .body = list_windows_body},
        CommandBinding{.name = "close_screenshot_window_list", .body = close_window_list_body},
        CommandBinding{.name = "capture_screenshot_window", .body = capture_window_body},
        CommandBinding{.name = "finish_screenshot_capture", .body = finish_body},
        CommandBinding{.name = "discard_screenshot_attachment", .body = discard_body},
    };
    return BINDINGS;
}

} // namespace screenshot_capture
