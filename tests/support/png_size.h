// The width and height a PNG's header states; {0, 0} for bytes that are no PNG.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace test_support {

inline std::pair<std::uint32_t, std::uint32_t> png_size(std::string const& bytes)
{
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return {0, 0};
    auto const at = [&](std::size_t offset) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
        return value;
    };
    return {at(16), at(20)};
}

} // namespace test_support
