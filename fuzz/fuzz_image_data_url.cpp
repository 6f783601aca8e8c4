// The bytes of an image file the page names become a data URL; a TIFF among them is decoded under its limits and
// re-encoded as PNG. The first two bytes choose the preview edge (0 means none); the rest is the file. Whatever
// the bytes, the answer is a PNG data URL whose payload decodes, or one of the command's error texts.
#include "fuzz_check.h"

#include "attachments/image_data_url.h"
#include "support/base64.h"

#include <array>
#include <cstdint>
#include <string>

static bool is_known_failure(std::string const& error)
{
    static constexpr std::array<std::string_view, 6> PREFIXES = {
        "read TIFF dimensions failed: ",
        "TIFF dimensions ",
        "TIFF decoded pixels require ",
        "decode TIFF image within safe limits failed: ",
        "max_image_edge must be between 1 and 8192",
        "encode TIFF preview as PNG failed: ",
    };
    for (auto prefix : PREFIXES) {
        if (error.starts_with(prefix))
            return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::uint32_t const edge = std::uint32_t(data[0]) << 8 | data[1];
    std::string bytes(reinterpret_cast<char const*>(data + 2), size - 2);
    auto const answer = attachments::image_bytes_data_url(bytes, "image/tiff", attachments::ImageBytes::Tiff,
                                                          edge == 0 ? std::nullopt : std::optional(edge));
    if (!answer) {
        FUZZ_CHECK(is_known_failure(answer.error()));
        return 0;
    }
    std::string_view constexpr PREFIX = "data:image/png;base64,";
    FUZZ_CHECK(answer->starts_with(PREFIX));
    auto const png = base64::decode(std::string_view(*answer).substr(PREFIX.size()));
    FUZZ_CHECK(png.has_value());
    FUZZ_CHECK(png->starts_with("\x89PNG\r\n\x1a\n"));

    auto const passed = attachments::image_bytes_data_url(bytes, "image/gif", attachments::ImageBytes::PassThrough,
                                                          std::nullopt);
    FUZZ_CHECK(passed && *passed == "data:image/gif;base64," + base64::encode(bytes));
    return 0;
}
