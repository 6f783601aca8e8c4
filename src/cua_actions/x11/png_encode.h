// PNG encoding of an RGBA image in memory: 8 bits per channel, no interlacing, no ancillary chunks, fast
// compression with adaptive row filters. Pure; any thread.
#pragma once

#include "cua_actions/x11/screenshot_frame.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace cua_actions::x11 {

enum class PngStage { header, image };

struct PngError {
    PngStage stage = PngStage::header;
    std::string reason = {};
};

[[nodiscard]] std::expected<std::string, PngError> encode_png(RgbaImage const& image);

// The same encoding with the rows made on demand: `fill(row, out)` writes row `row`, width × 4 bytes of RGBA, into
// `out`; so an image need never be held whole.
using PngRowSource = std::function<void(std::int32_t row, std::uint8_t* out)>;
[[nodiscard]] std::expected<std::string, PngError> encode_png_rows(std::int32_t width, std::int32_t height,
                                                                   PngRowSource const& fill);

} // namespace cua_actions::x11
