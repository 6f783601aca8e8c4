// Where the main window was last: its place and size in the desktop's units and whether it was maximised, kept in
// a small file of the application's data folder so the next start opens there. The file is read back as outside
// input (anyone may have edited it): anything but a well-formed record reads as nothing. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

inline constexpr char WINDOW_PLACE_FILE_NAME[] = "window-place.json";

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(Rect const&) const = default;
};

struct WindowPlace {
    // The window's place and size while not maximised, so a maximised window comes back to it when restored.
    Rect normal {};
    bool maximized = false;

    bool operator==(WindowPlace const&) const = default;
};

// {"x","y","width","height","maximized"}: whole numbers within +-1,000,000 (sizes at least 1) and a boolean;
// nothing for any other text.
[[nodiscard]] std::optional<WindowPlace> read_window_place(std::string_view text);
[[nodiscard]] std::string window_place_json(WindowPlace const& place);

// The place moved onto the work area of the monitor it overlaps most (none overlapping: the first area), its size
// at most that area's. No areas: the place as it is.
[[nodiscard]] WindowPlace clamp_window_place(WindowPlace place, std::span<Rect const> work_areas);

// A window of the configured size on a first start: shrunk to the work area and centred in it.
[[nodiscard]] Rect default_window_rect(int width, int height, Rect const& work_area);

} // namespace shell
