// What command bodies and handlers may ask of the application shell, whichever shell runs
// (the GTK window shell or the headless one of kelvo-invoke). Thread-safe unless noted.
#pragma once

#include "support/json.h"

#include <optional>
#include <string_view>
#include <utility>

namespace runtime {
class Runtime;
}

namespace shell {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends an interface event with a JSON payload to every window.
    virtual void emit_event(std::string_view event, Json const& payload) = 0;
    // Sends an interface event to the window with this label only.
    virtual void emit_event_to(std::string_view window_label, std::string_view event, Json const& payload) = 0;

    // The mouse cursor in physical screen pixels, or nothing when the shell cannot tell.
    virtual std::optional<std::pair<double, double>> cursor_position() = 0;

    virtual runtime::Runtime& runtime() = 0;
};

} // namespace shell
