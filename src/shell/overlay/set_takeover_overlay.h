// Shows the takeover overlay on a monitor or takes it away. Diagnostic lines go to standard error only, each
// tagged "[CUA-overlay] ". Runs on a task-pool worker; the host does the window work on the event-loop thread.
#pragma once

#include "shell/overlay/takeover_overlay_host.h"

#include <expected>
#include <optional>
#include <string>

namespace cua_overlay {

// The monitor in logical pixels: divided by its scale (1.0 when the scale is not a finite number above zero),
// at least 1 x 1.
[[nodiscard]] OverlayPlacement overlay_placement(MonitorInfo const& display);

// The shortest decimal form that reads back as the same value; whole values without a fraction ("1920").
[[nodiscard]] std::string shortest_decimal(double value);

// Enabled: resolves the monitor and shows the overlay there. Disabled: closes the overlay if there is one; this
// never fails. A null host is a shell without windows: disabling does nothing, enabling fails as a monitor
// list that cannot be read. Errors: the resolver's, "create overlay window failed: {error}",
// "set overlay position failed: {error}", "set overlay size failed: {error}".
[[nodiscard]] std::expected<void, std::string> set_cua_takeover_overlay(TakeoverOverlayHost* host, bool enabled,
                                                                        std::optional<std::string> const& display_id);

} // namespace cua_overlay
