/*
 * Binds the command name set_cua_takeover_overlay to a body that unpacks its arguments, finds the
 * overlay host through the application handle and turns the outcome into an empty Json value or a
 * command failure.
 */
#include "shell/overlay/commands.h"

#include "shell/app_handle.h"
#include "shell/overlay/set_takeover_overlay.h"

namespace cua_overlay {

// The window shell's application handle also provides the overlay host; the headless one does not.
static TakeoverOverlayHost* overlay_host_of(shell::AppHandle& app)
{
    // The pointer form of the cast gives null for a handle that is no provider, and
    // set_cua_takeover_overlay accepts a null host.
    auto* provider = dynamic_cast<TakeoverOverlayProvider*>(&app);
    return provider ? provider->takeover_overlay_host() : nullptr;
}

static CommandResult set_takeover_overlay_command(CommandContext& context)
{
    auto const enabled = context.get<bool>("enabled");
    auto const display_id = context.get_optional<std::string>("displayId");
    auto const done = set_cua_takeover_overlay(overlay_host_of(context.app()), enabled, display_id);
    if (!done)
        return command_failure(done.error());
    return Json();
}

static constexpr CommandBinding BINDINGS[] = {
    {"set_cua_takeover_overlay", set_takeover_overlay_command},
};

CommandBindings command_bindings() { return BINDINGS; }

} // namespace cua_overlay
