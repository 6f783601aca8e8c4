// The event plugin: pages listen to interface events and emit their own to every window or to one.
#include "shell/gtk/plugin_call.h"

#include "shell/gtk/shell_state.h"
#include "support/str_cat.h"

namespace shell_gtk {

// Each event command passes through this check first, so a bad name fails before a listener or a
// window is touched.
static std::expected<std::string, std::string> event_name(PluginCall const& call)
{
    auto event = text_argument(call, "event");
    if (!event)
        return event;
    if (!shell::is_valid_event_name(*event))
        return std::unexpected(str_cat("invalid event name `", *event,
            "`: only letters, digits, \"-\", \"/\", \":\" and \"_\" are allowed"));
    return event;
}

// Refuses negative numbers, fractions and texts instead of converting them: -1 would otherwise
// wrap to a huge id, and 7.5 would be cut to 7.
static std::optional<std::uint64_t> whole_number(Json const& value)
{
    if (!value.is_number_unsigned())
        return std::nullopt;
    return value.get<std::uint64_t>();
}

// The window an emit_to target names; nothing for a target that means every window.
static std::expected<std::optional<std::string>, std::string> target_window(Json const& target)
{
    // A plain text is taken as a label: "main" means the same as an object with the label "main".
    if (target.is_string())
        return std::optional(target.get<std::string>());
    if (!target.is_object())
        return std::unexpected(std::string("invalid args `target`: expected an event target"));
    auto kind = target.find("kind");
    if (kind == target.end() || !kind->is_string())
        return std::unexpected(std::string("invalid args `target`: expected an event target"));
    // The empty optional inside a successful result means every window; a failure is the outer
    // `unexpected`.
    if (*kind == "Any")
        return std::optional<std::string>();
    // Kinds other than "Any" are not told apart; whichever one is given, the label alone picks the
    // window.
    auto label = target.find("label");
    if (label == target.end() || !label->is_string())
        return std::unexpected(std::string("invalid args `target`: expected a label"));
    return std::optional(label->get<std::string>());
}

static void listen(PluginCall&& call)
{
    auto event = event_name(call);
    if (!event)
        return call.fail(std::move(event.error()));
    auto handler = whole_number(json_argument(call, "handler"));
    if (!handler)
        return call.fail("invalid args `handler` for command `listen`: expected a callback id");
    // The page token goes along with the handler id, because callback ids restart at 1 in each
    // page load and the number alone would not tell one page from the next. The id answered here
    // is the one `unlisten` expects as `eventId`, not the handler's.
    std::uint64_t id = call.state.listeners.listen(call.window_label, *event, *handler, call.page_token);
    call.answer(Json(id));
}

static void unlisten(PluginCall&& call)
{
    auto event = event_name(call);
    if (!event)
        return call.fail(std::move(event.error()));
    auto id = whole_number(json_argument(call, "eventId"));
    if (!id)
        return call.fail("invalid args `eventId` for command `unlisten`: expected an event id");
    // The listener is named by window, event and id together, with the window taken from the call
    // and not from the payload. The answer is null whatever the id was.
    call.state.listeners.unlisten(call.window_label, *event, *id);
    call.answer(Json());
}

static void emit(PluginCall&& call)
{
    auto event = event_name(call);
    if (!event)
        return call.fail(std::move(event.error()));
    // No label means every window, the sender's own included.
    call.state.deliver_event(*event, json_argument(call, "payload"), std::nullopt);
    call.answer(Json());
}

static void emit_to(PluginCall&& call)
{
    auto event = event_name(call);
    if (!event)
        return call.fail(std::move(event.error()));
    auto window = target_window(json_argument(call, "target"));
    if (!window)
        return call.fail(std::move(window.error()));
    // `*window` is the optional inside the result and `**window` the label itself. The view points
    // into `window`, which lives until the call has been answered.
    if (*window)
        call.state.deliver_event(*event, json_argument(call, "payload"), std::string_view(**window));
    else
        call.state.deliver_event(*event, json_argument(call, "payload"), std::nullopt);
    call.answer(Json());
}

void handle_event_command(PluginCall&& call)
{
    if (call.command == "listen")
        return listen(std::move(call));
    if (call.command == "unlisten")
        return unlisten(std::move(call));
    if (call.command == "emit")
        return emit(std::move(call));
    if (call.command == "emit_to")
        return emit_to(std::move(call));
    call.fail(unsupported_command(call));
}

} // namespace shell_gtk
