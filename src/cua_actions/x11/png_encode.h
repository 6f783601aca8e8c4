// PNG encoding of an RGBA image in memory: 8 bits per channel, no interlacing, no ancillary chunks, fast
// compression with adaptive row filters. Pure; any thread.
#pragma once

#include "cua_actions/x11/screenshot_frame.h"

#include <expected>
#include <string>

namespace cua_actions::x11 {

enum class PngStage { header, image };

struct PngError {
    PngStage stage = PngStage::header;
    std::string reason = {};
};

[[nodiscard]] std::expected<std::string, PngError> encode_png(RgbaImage const& image);

} // namespace cua_actions::x11
