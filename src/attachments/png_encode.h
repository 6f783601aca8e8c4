// PNG encoding of RGBA images in memory, with fast compression and adaptive row filtering. Any thread.
#pragma once

#include "attachments/rgba_image.h"

#include <expected>
#include <string>

namespace attachments {

// The PNG file's bytes, or libpng's description of what failed.
[[nodiscard]] std::expected<std::string, std::string> encode_rgba_png(RgbaImage const& image);

} // namespace attachments
