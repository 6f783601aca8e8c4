// The interface's event listeners: which page of which window listens to which event, and the page's callback
// that receives it. Listeners belong to one page; a new page of the window starts without any.
// Lives on the event-loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct EventListener {
    std::uint64_t id = 0;
    std::string window_label {};
    std::string event {};
    // The page's callback that receives {event, id, payload}.
    std::uint64_t handler = 0;
    // Which page registered it (the bridge's page token).
    std::string page_token {};
};

// Letters, digits, "-", "/", ":" and "_", at least one.
[[nodiscard]] bool is_valid_event_name(std::string_view event);

class EventListeners {
public:
    // Answers the new listener's id; ids are never reused within the run.
    std::uint64_t listen(std::string_view window_label, std::string_view event, std::uint64_t handler,
                         std::string_view page_token);
    // Removes the listener when it belongs to that window and event; an unknown id is no error.
    void unlisten(std::string_view window_label, std::string_view event, std::uint64_t id);
    // Drops every listener of the window (its page is being replaced or the window is gone).
    void forget_window(std::string_view window_label);

    // The listeners of the event, in the order they were registered; only those of one window when given.
    [[nodiscard]] std::vector<EventListener> listeners_of(std::string_view event,
                                                          std::optional<std::string_view> window_label = std::nullopt) const;

private:
    std::vector<EventListener> m_listeners;
    std::uint64_t m_next_id = 1;
};

} // namespace shell
