// Copies of screen pixels: part of the root window, through a shared-memory segment when the server offers one,
// else by a plain image request; or part of any drawable (a window, a pixmap) by an image request. Pixels are
// blue, green, red and one unused byte, rows top to bottom without padding.
// Blocking; the thread that owns the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct _XDisplay;

namespace platform_x11 {

struct RootGrab {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgrx = {};
    // Whether the pixels came through shared memory (the fast path).
    bool shared_memory = false;
};

// The error is the X error text of a failed request.
[[nodiscard]] std::expected<RootGrab, std::string> grab_root_area(_XDisplay* display, std::int32_t x, std::int32_t y,
                                                                  std::int32_t width, std::int32_t height);
// The visual's channel masks, which an image of a pixmap does not carry.
struct ChannelMasks {
    unsigned long red = 0;
    unsigned long green = 0;
    unsigned long blue = 0;
};
[[nodiscard]] std::expected<RootGrab, std::string> grab_drawable_area(_XDisplay* display, unsigned long drawable,
                                                                      std::int32_t x, std::int32_t y,
                                                                      std::int32_t width, std::int32_t height,
                                                                      std::optional<ChannelMasks> masks = {});

// The same pixels as red, green, blue and an opaque alpha.
[[nodiscard]] std::vector<std::uint8_t> rgba_from_bgrx(std::span<std::uint8_t const> bgrx);

} // namespace platform_x11
