// Resizing of RGBA images with the Lanczos filter of window 3, one axis after the other. Channels are filtered
// independently (alpha is not premultiplied) and rounded back to 8 bits. Pure; any thread.
#pragma once

#include "attachments/rgba_image.h"

#include <cstdint>

namespace attachments {

// The largest size within `max_edge` x `max_edge` with the aspect ratio of width x height kept (each side at least
// 1); the size itself when it already fits. `max_edge` must be at least 1.
struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(ImageSize, ImageSize) = default;
};
[[nodiscard]] ImageSize fit_within(ImageSize size, std::uint32_t max_edge);

// `source` resized to width x height (both at least 1; the source must not be empty).
[[nodiscard]] RgbaImage lanczos3_resize(RgbaImage const& source, std::uint32_t width, std::uint32_t height);

} // namespace attachments
