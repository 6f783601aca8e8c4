// Pure readers of what the X server hands over about displays: the monitor name in a display's EDID block and
// the Xft.dpi setting in the resource database text. Both are outside input and never trusted. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform_x11 {

// The text of the first monitor-name descriptor (tag 0xFC) of a 128-byte EDID base block, cut at its line feed
// and stripped of trailing spaces; nothing when the block is short, has no such descriptor, or names nothing
// printable.
[[nodiscard]] std::optional<std::string> edid_monitor_name(std::span<std::uint8_t const> edid);

// Xft.dpi / 96 from the RESOURCE_MANAGER text ("Xft.dpi:\t144" lines); nothing when it is absent, not a
// positive number, or beyond any real display (more than 16 times 96).
[[nodiscard]] std::optional<double> xft_scale_factor(std::string_view resources);

} // namespace platform_x11
