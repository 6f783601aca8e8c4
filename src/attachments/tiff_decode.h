// Decoding of TIFF images held in memory into RGBA, bounded so that a hostile file cannot exhaust memory: the
// size is read first under a generous allocation limit, checked against the edge and pixel limits, and only then
// decoded under the tighter one. Only the first image of a file is read. Any thread.
#pragma once

#include "attachments/rgba_image.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace attachments {

inline constexpr std::uint32_t TIFF_MAX_EDGE = 8192;
inline constexpr std::uint64_t TIFF_MAX_PIXELS = 33'554'432;
inline constexpr std::uint64_t TIFF_DECODE_MEMORY_LIMIT = 134'217'728;
inline constexpr std::uint64_t TIFF_HEADER_MEMORY_LIMIT = 536'870'912;

// The errors are the whole texts the image command answers: "read TIFF dimensions failed: ...", the two limit
// texts, or "decode TIFF image within safe limits failed: ...".
[[nodiscard]] std::expected<RgbaImage, std::string> decode_tiff_within_limits(std::span<std::uint8_t const> bytes);

} // namespace attachments
