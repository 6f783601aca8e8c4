// The codecs of screen capture: JPEG (previews and the size ladder of a finished screenshot) and a linear
// (triangle) resize. PNG comes from attachments. Pure; any thread.
#pragma once

#include "attachments/rgba_image.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace screenshot_capture {

// A JFIF JPEG of RGBA pixels (alpha dropped) at quality 1..100; the error is the codec's text.
[[nodiscard]] std::expected<std::string, std::string> encode_jpeg(std::span<std::uint8_t const> rgba,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  int quality);

// The image resized to width x height (both at least 1) with a triangle filter that widens when shrinking.
[[nodiscard]] attachments::RgbaImage resize_linear(attachments::RgbaImage const& source, std::uint32_t width,
                                                   std::uint32_t height);

} // namespace screenshot_capture
