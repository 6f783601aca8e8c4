// What screen capture needs of the desktop: its displays and top-level windows, and their pixels. The desktop
// layer implements it (X11 on Linux); tests give a fake. Every operation may run on any blocking worker, and
// several at the same time (a capture start grabs all displays in parallel), so an implementation guards its
// own connection. Failures are message texts; the capture code maps them to what the user reads, and a text
// that mentions "permission" or "denied" is taken as access refused.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace screenshot_capture {

// 8-bit RGBA, rows top to bottom without padding: pixels.size() == width * height * 4. Physical pixels.
struct RgbaImage {
    std::vector<std::uint8_t> pixels = {};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One display as the facility enumerates it. A field that could not be read stays empty.
struct FacilityDisplay {
    // Decimal text without leading zeros; the one key of a display everywhere (labels, arguments, cache).
    std::string id = {};
    std::optional<std::string> friendly_name = {};
    std::optional<std::string> device_name = {};
    // Position and size in physical desktop pixels.
    std::optional<std::int32_t> x = {};
    std::optional<std::int32_t> y = {};
    std::optional<std::uint32_t> width = {};
    std::optional<std::uint32_t> height = {};
    std::optional<double> scale_factor = {};
    std::optional<bool> primary = {};
};

// One top-level window as the facility enumerates it. A field that could not be read stays empty.
struct FacilityWindow {
    // Decimal text without leading zeros.
    std::string id = {};
    std::optional<std::uint32_t> pid = {};
    std::optional<bool> minimised = {};
    // As the window gives them, not trimmed.
    std::optional<std::string> title = {};
    std::optional<std::string> app_name = {};
    // Position and size in physical desktop pixels.
    std::optional<std::int32_t> x = {};
    std::optional<std::int32_t> y = {};
    std::optional<std::uint32_t> width = {};
    std::optional<std::uint32_t> height = {};
};

class CaptureFacility {
public:
    virtual ~CaptureFacility() = default;

    // The displays in the facility's own order.
    [[nodiscard]] virtual std::expected<std::vector<FacilityDisplay>, std::string> list_displays() = 0;
    // The whole display with this id.
    [[nodiscard]] virtual std::expected<RgbaImage, std::string> capture_display(std::string const& display_id) = 0;

    // The top-level windows, topmost first where the desktop can tell.
    [[nodiscard]] virtual std::expected<std::vector<FacilityWindow>, std::string> list_windows() = 0;
    // The window's own image (not what covers it), at its full size.
    [[nodiscard]] virtual std::expected<RgbaImage, std::string> capture_window(std::string const& window_id) = 0;
};

// The facility the capture state holds; null when the program has none (every capture then fails with a clear
// text). The setup wiring (app/run/shared_states_setup.cpp) makes it once at start-up, so making one must be
// cheap: an implementation connects to the desktop when an operation needs it, so a program without a display
// starts all the same.
using CaptureFacilityPtr = std::shared_ptr<CaptureFacility>;

} // namespace screenshot_capture
