// A decoded image as 8-bit RGBA, rows top to bottom, four bytes per pixel without padding.
#pragma once

#include <cstdint>
#include <vector>

namespace attachments {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels = {}; // width * height * 4 bytes
};

} // namespace attachments
