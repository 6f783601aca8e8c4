/*
 * Keeps all registrations in one vector: listen appends, unlisten and forget_window erase by
 * scanning. Erasing preserves the order of what stays, which is why listeners_of can answer in
 * registration order. It returns copies, so a caller may add or remove listeners while walking the
 * result. Event names are not checked by listen.
 */
#include "shell/event_listeners.h"

#include "support/ascii.h"

#include <algorithm>

namespace shell {

static bool is_event_name_character(char c)
{
    return ascii::is_alnum(c) || c == '-' || c == '/'
        || c == ':' || c == '_';
}

bool is_valid_event_name(std::string_view event)
{
    return !event.empty() && std::ranges::all_of(event, is_event_name_character);
}

std::uint64_t EventListeners::listen(std::string_view window_label, std::string_view event, std::uint64_t handler,
                                     std::string_view page_token)
{
    // The counter only grows, and forget_window leaves it alone, so a late unlisten with an old id
    // cannot hit a newer listener.
    std::uint64_t id = m_next_id++;
    // Nothing is merged: registering the same handler twice makes two listeners, each with its own
    // id to remove.
    m_listeners.push_back(EventListener { .id = id,
        .window_label = std::string(window_label),
        .event = std::string(event),
        .handler = handler,
        .page_token = std::string(page_token) });
    return id;
}

void EventListeners::unlisten(std::string_view window_label, std::string_view event, std::uint64_t id)
{
    std::erase_if(m_listeners, [&](EventListener const& listener) {
        return listener.id == id && listener.window_label == window_label && listener.event == event;
    });
}

void EventListeners::forget_window(std::string_view window_label)
{
    std::erase_if(m_listeners, [&](EventListener const& listener) { return listener.window_label == window_label; });
}

std::vector<EventListener> EventListeners::listeners_of(std::string_view event,
                                                        std::optional<std::string_view> window_label) const
{
    std::vector<EventListener> result;
    for (auto const& listener : m_listeners) {
        if (listener.event != event)
            continue;
        if (window_label && listener.window_label != *window_label)
            continue;
        result.push_back(listener);
    }
    return result;
}

} // namespace shell
