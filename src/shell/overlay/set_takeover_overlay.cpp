/*
 * Carries out one request to switch the overlay on or off. Switching off only closes the window
 * and never looks at the display id; switching on resolves the monitor, converts it into a
 * placement, logs that and hands it to the host, and the first step to fail ends the request with
 * its text. A missing host is replaced by one that refuses to show anything, so both cases follow
 * the same path.
 */
#include "shell/overlay/set_takeover_overlay.h"

#include "logging/stderr_line.h"
#include "shell/overlay/overlay_display.h"
#include "support/str_cat.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace cua_overlay {

namespace {

// A shell without windows answers like a shell that cannot list its monitors.
class NoWindowsHost final : public TakeoverOverlayHost {
public:
    std::expected<std::vector<MonitorInfo>, std::string> list_monitors() override
    {
        // Enabling stops at this answer, so the caller reads "list monitors failed: this shell has
        // no windows"; the refusal in show_overlay is not reached that way.
        return std::unexpected(std::string("this shell has no windows"));
    }
    std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() override { return std::nullopt; }
    std::expected<void, OverlayFailure> show_overlay(OverlayPlacement const&) override
    {
        return std::unexpected(OverlayFailure{.step = OverlayStep::Create, .error = "this shell has no windows"});
    }
    // Nothing was open, so disabling still succeeds without a windowed shell.
    bool close_overlay() override { return false; }
};

// The step picks the prefix and the host's own text follows. A new OverlayStep needs a case here,
// since running past the switch is undefined behaviour.
std::string failure_text(OverlayFailure const& failure)
{
    switch (failure.step) {
    case OverlayStep::Create:
        return str_cat("create overlay window failed: ", failure.error);
    case OverlayStep::Position:
        return str_cat("set overlay position failed: ", failure.error);
    case OverlayStep::Size:
        return str_cat("set overlay size failed: ", failure.error);
    }
    std::unreachable();
}

} // namespace

std::string shortest_decimal(double value)
{
    std::array<char, 400> digits{}; // the longest fixed form of a double fits
    auto const [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
    if (error != std::errc())
        return "0";
    return std::string(digits.data(), end);
}

// Divides the physical rectangle by the scale: 2560 by 1440 at scale 2 gives 1280 by 720.
OverlayPlacement overlay_placement(MonitorInfo const& display)
{
    // A scale that is zero, negative, infinite or not a number counts as 1. The corrected value is
    // also stored in the placement, so whoever divides by it later cannot meet a zero.
    double const scale = std::isfinite(display.scale_factor) && display.scale_factor > 0 ? display.scale_factor : 1.0;
    return OverlayPlacement{
        .physical = MonitorInfo{.x = display.x, .y = display.y, .width = display.width, .height = display.height,
                                .scale_factor = scale},
        .logical_x = display.x / scale,
        .logical_y = display.y / scale,
        .logical_width = std::max(display.width / scale, 1.0),
        .logical_height = std::max(display.height / scale, 1.0),
    };
}

std::expected<void, std::string> set_cua_takeover_overlay(TakeoverOverlayHost* host, bool enabled,
                                                          std::optional<std::string> const& display_id)
{
    logging::write_stderr_line(str_cat("[CUA-overlay] request enabled=", enabled, " display_id=", display_id.value_or("")));
    // Lives until the function returns, as the reference below may refer to it.
    NoWindowsHost no_windows;
    TakeoverOverlayHost& shell = host ? *host : no_windows;
    if (!enabled) {
        // Only the log line depends on whether a window was open; switching off twice succeeds
        // both times.
        if (shell.close_overlay())
            logging::write_stderr_line("[CUA-overlay] overlay closed");
        return {};
    }
    auto const display = resolve_overlay_display(shell, display_id);
    if (!display)
        return std::unexpected(display.error());
    auto const placement = overlay_placement(*display);
    auto const& physical = placement.physical;
    // Written before the host is asked, so the target is on record even when showing it fails.
    logging::write_stderr_line(str_cat("[CUA-overlay] target physical=", physical.width, "x", physical.height, "@",
                                       physical.x, ",", physical.y, " logical=", shortest_decimal(placement.logical_width),
                                       "x", shortest_decimal(placement.logical_height), "@",
                                       shortest_decimal(placement.logical_x), ",", shortest_decimal(placement.logical_y),
                                       " scale=", shortest_decimal(physical.scale_factor)));
    if (auto shown = shell.show_overlay(placement); !shown)
        return std::unexpected(failure_text(shown.error()));
    return {};
}

} // namespace cua_overlay
