// A tray icon image and its conversion to the pixel layout of the StatusNotifierItem protocol. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace windows_tray {

// 8-bit RGBA, not premultiplied, rows from top to bottom.
struct TrayImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Copies an RGBA picture, as the shell keeps it for the tray.
[[nodiscard]] TrayImage copy_tray_image(std::span<std::uint8_t const> rgba, std::uint32_t width, std::uint32_t height);

// The pixels as 32-bit ARGB words in network byte order (A, R, G, B per pixel), which is what the protocol's
// icon pixmaps carry. Empty when the buffer does not hold width x height pixels.
[[nodiscard]] std::vector<std::uint8_t> argb32_network_order(TrayImage const& image);

} // namespace windows_tray
