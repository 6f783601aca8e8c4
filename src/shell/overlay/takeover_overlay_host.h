// What the takeover overlay needs of the window shell: the monitors, and one borderless, click-through window
// kept above all others that marks the screen the agent controls. The GTK shell implements it
// (GtkTakeoverOverlayHost); a shell without windows has none.
// The command calls it from a task-pool worker; an implementation runs its window work on the event-loop thread
// and returns when it is done, so the steps of one call take effect in order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace cua_overlay {

// A monitor as the shell reports it, in physical pixels on the virtual screen.
struct MonitorInfo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;

    bool operator==(MonitorInfo const&) const = default;
};

// Where the overlay goes: the monitor in physical pixels, and the same rectangle in logical pixels (physical
// divided by the monitor's scale), with which a new window is first built.
struct OverlayPlacement {
    MonitorInfo physical;
    double logical_x = 0;
    double logical_y = 0;
    double logical_width = 1;
    double logical_height = 1;
};

enum class OverlayStep {
    Create,   // the window could not be built
    Position, // it could not be moved to the monitor's corner
    Size,     // it could not be sized to the monitor
};

struct OverlayFailure {
    OverlayStep step = OverlayStep::Create;
    std::string error;
};

class TakeoverOverlayHost {
public:
    virtual ~TakeoverOverlayHost() = default;

    // In the shell's order; the error is the shell's text.
    [[nodiscard]] virtual std::expected<std::vector<MonitorInfo>, std::string> list_monitors() = 0;
    // Nothing when the shell names no primary monitor.
    [[nodiscard]] virtual std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() = 0;

    // Builds the overlay window when there is none (at the logical rectangle, not focused, never focusable,
    // outside the taskbar, on every workspace), then moves and sizes it to the physical rectangle, keeps it
    // above all windows, lets clicks through to the windows beneath and shows it. Failing to move or size it
    // ends the call with that step; failures of the later steps are ignored. A window that was built stays
    // after a failure and is reused by the next call.
    [[nodiscard]] virtual std::expected<void, OverlayFailure> show_overlay(OverlayPlacement const& placement) = 0;

    // Closes the overlay window for good; answers whether there was one. The main window is left alone.
    virtual bool close_overlay() = 0;
};

// Implemented by an application handle whose shell has windows: the overlay command finds its host through it.
class TakeoverOverlayProvider {
public:
    virtual ~TakeoverOverlayProvider() = default;
    [[nodiscard]] virtual TakeoverOverlayHost* takeover_overlay_host() = 0;
};

} // namespace cua_overlay
