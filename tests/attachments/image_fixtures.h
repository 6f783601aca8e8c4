// TIFF files written with libtiff at test time, and the PNG inside a data URL read back with libpng.
#pragma once

#include "support/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <png.h>
#include <string>
#include <tiffio.h>
#include <vector>

namespace attachment_test {

struct TiffSpec {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint16_t samples = 3; // 1 gray, 3 RGB, 4 RGBA
    // The samples of pixel (x, y); default: every sample 0x80.
    std::function<std::uint8_t(std::uint32_t x, std::uint32_t y, std::uint16_t sample)> pixel = {};
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint16_t bits = 8;            // per sample; 16 writes each sample's byte twice
    std::uint32_t rows_per_strip = 64; // the height makes one strip of the whole image
};

// Deflate-compressed strips, so even the large fixtures stay far below the preview size limit.
inline void write_tiff(std::filesystem::path const& path, TiffSpec const& spec)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr) << path;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, spec.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, spec.orientation);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, spec.rows_per_strip);
    if (spec.samples == 4) {
        std::uint16_t const extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    std::size_t const sample_bytes = spec.bits / 8;
    std::vector<std::uint8_t> row(std::size_t(spec.width) * spec.samples * sample_bytes, 0x80);
    for (std::uint32_t y = 0; y < spec.height; ++y) {
        if (spec.pixel) {
            for (std::uint32_t x = 0; x < spec.width; ++x)
                for (std::uint16_t s = 0; s < spec.samples; ++s)
                    for (std::size_t b = 0; b < sample_bytes; ++b)
                        row[(std::size_t(x) * spec.samples + s) * sample_bytes + b] = spec.pixel(x, y, s);
        }
        ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    }
    TIFFClose(tiff);
}

struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0;         // the PNG's own format (PNG_FORMAT_RGBA for an RGBA file)
    std::vector<std::uint8_t> rgba{}; // the pixels as RGBA
};

// The PNG of "data:image/png;base64,..."; none (with a test failure) for anything else.
inline std::optional<DecodedPng> png_of_data_url(std::string const& url)
{
    std::string_view constexpr PREFIX = "data:image/png;base64,";
    if (!url.starts_with(PREFIX)) {
        ADD_FAILURE() << url.substr(0, 80);
        return std::nullopt;
    }
    auto bytes = base64::decode(std::string_view(url).substr(PREFIX.size()));
    if (!bytes) {
        ADD_FAILURE() << bytes.error();
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) {
        ADD_FAILURE() << image.message;
        return std::nullopt;
    }
    DecodedPng png{.width = image.width, .height = image.height, .format = image.format, .rgba = {}};
    image.format = PNG_FORMAT_RGBA;
    png.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr)) {
        ADD_FAILURE() << image.message;
        return std::nullopt;
    }
    return png;
}

} // namespace attachment_test
