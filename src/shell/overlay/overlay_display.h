// Which monitor the takeover overlay covers. The interface names a monitor by its id "x,y,width,height" in
// physical pixels; an exact id wins, a well-formed id picks the nearest monitor, and anything else falls back to
// the primary monitor. Pure apart from the host's answers and one standard-error line; any thread.
#pragma once

#include "shell/overlay/takeover_overlay_host.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cua_overlay {

// "0,0,2560,1440", "-1920,0,1920,1080".
[[nodiscard]] std::string monitor_id(MonitorInfo const& monitor);

// The four parts of an id when they qualify for the nearest match: signed x and y, then non-zero unsigned width
// and height (each 32-bit, an optional leading "+", a "-" only for x and y), white space around each allowed.
struct DisplayIdParts {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
[[nodiscard]] std::optional<DisplayIdParts> parse_display_id(std::string_view id);

// The monitor to cover. Errors: "list monitors failed: {error}", "no monitor detected",
// "query primary monitor failed: {error}". A nearest match prints
// "[CUA-overlay] fuzzy matched display_id={id} -> {monitor id}" on standard error.
[[nodiscard]] std::expected<MonitorInfo, std::string> resolve_overlay_display(TakeoverOverlayHost& host,
                                                                              std::optional<std::string> const& display_id);

} // namespace cua_overlay
