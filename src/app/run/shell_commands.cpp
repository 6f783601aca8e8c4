/*
 * Answers small desktop commands from the interface, such as clipboard files, the pointer position
 * and the keyboard input status. The table at the end ties each command name to its handler, and a
 * handler returns either JSON or a failure. Several handlers ignore their context and give a fixed
 * answer.
 */
#include "app/run/shell_commands.h"

#include "app/run/keyboard_input.h"
#include "attachments/clipboard_files.h"
#include "shell/app_handle.h"

#include <cmath>
#include <limits>

namespace shell_commands {

static std::int32_t to_pixel(double coordinate)
{
    // NaN compares false with both limits below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(coordinate))
        return 0;
    // Halves go away from zero: 10.5 becomes 11 and -10.5 becomes -11.
    double rounded = std::round(coordinate);
    // The limits are checked before the cast, because converting an out-of-range double is
    // undefined. 3e9 becomes 2147483647, and infinities are caught as well.
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

std::array<std::int32_t, 2> cursor_pixels(std::optional<std::pair<double, double>> position)
{
    // An unknown position looks the same to the caller as a pointer at the origin.
    if (!position)
        return {0, 0};
    return {to_pixel(position->first), to_pixel(position->second)};
}

static CommandResult ping(CommandContext&) { return Json("pong"); }

static CommandResult desktop_e2e_runtime_active(CommandContext&) { return Json(false); }

// Does nothing and answers null as a success, so the caller sees no error.
static CommandResult refresh_macos_window_shadow(CommandContext&) { return Json(); }

// Files copied in a file manager, or a copied image, as paths the composer attaches. Asking the clipboard's owner
// waits on it, so this runs on the blocking pool.
static CommandResult read_clipboard_file_paths(CommandContext& context)
{
    auto offer = context.app().read_clipboard_offer();
    if (!offer)
        return command_failure(std::move(offer.error()));
    auto paths = attachments::clipboard_file_paths(*offer);
    if (!paths)
        return command_failure(std::move(paths.error()));
    return Json(std::move(*paths));
}

static CommandResult get_screenshot_cursor_position(CommandContext& context)
{
    auto pixels = cursor_pixels(context.app().cursor_position());
    return Json::array({pixels[0], pixels[1]});
}

static CommandResult set_native_app_language(CommandContext&) { return Json(); }

// Serves both picker commands, files and directory, with the same failure.
static CommandResult native_picker_unavailable(CommandContext&)
{
    return command_failure("native picker is only available on macOS");
}

static CommandResult get_keyboard_input_status(CommandContext&)
{
    return keyboard_input::to_ordered_json(keyboard_input::get_keyboard_input_status());
}

// Only the clipboard read names where it runs; the other entries take the binding's default.
static constexpr CommandBinding SHELL_BINDINGS[] = {
    {"ping", ping},
    {"desktop_e2e_runtime_active", desktop_e2e_runtime_active},
    {"refresh_macos_window_shadow", refresh_macos_window_shadow},
    {"read_clipboard_file_paths", read_clipboard_file_paths, RunOn::BlockingPool},
    {"get_screenshot_cursor_position", get_screenshot_cursor_position},
    {"set_native_app_language", set_native_app_language},
    {"pick_native_files", native_picker_unavailable},
    {"pick_native_directory", native_picker_unavailable},
    {"get_keyboard_input_status", get_keyboard_input_status},
};

CommandBindings command_bindings() { return SHELL_BINDINGS; }

} // namespace shell_commands
