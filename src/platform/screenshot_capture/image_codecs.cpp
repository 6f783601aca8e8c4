/*
 * Turns RGBA pixels into JPEG bytes and resizes RGBA images. encode_jpeg checks the input, strips
 * alpha into a temporary RGB buffer and hands it to compress, which drives libjpeg and reports
 * failure through a JpegError owned by the caller. resize_linear asks triangle_taps for the
 * weights of each axis, then filters rows and columns in two passes. No state outlives a call, so
 * calls do not affect one another.
 */
#include "platform/screenshot_capture/image_codecs.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace screenshot_capture {

namespace {

// libjpeg leaves by longjmp; everything between setjmp and the last call is trivially destructible.
struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to this manager, and on_jpeg_error
    // casts it to the enclosing JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return, so the text is formatted first and control then jumps
// back to the setjmp in compress.
void on_jpeg_error(j_common_ptr info)
{
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

// Replaces libjpeg's default handler, which would print warnings to stderr.
void on_jpeg_message(j_common_ptr, int) {}

// Returns false with error.message filled when libjpeg fails. The RGB vector and both structs
// belong to encode_jpeg, so the jump skips no destructor.
bool compress(jpeg_compress_struct& info, JpegError& error, unsigned char const* rgb, std::uint32_t width,
              std::uint32_t height, int quality, unsigned char** buffer, unsigned long* size)
{
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = on_jpeg_error;
    error.manager.emit_message = on_jpeg_message;
    // Has to be armed before jpeg_create_compress, which can itself raise an error. The caller's
    // zeroed info keeps jpeg_destroy_compress harmless in that case, because its memory manager is
    // still null.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, buffer, size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults are derived from in_color_space, so the input format has to be set before this
    // call.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::size_t const stride = static_cast<std::size_t>(width) * 3;
    // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPROW>(rgb + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the last bytes and stores the final buffer and size; neither is valid output before
    // this.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

std::expected<std::string, std::string> encode_jpeg(std::span<std::uint8_t const> rgba, std::uint32_t width,
                                                    std::uint32_t height, int quality)
{
    // Widened before multiplying, so a large image does not wrap in 32 bits.
    std::size_t const pixels = static_cast<std::size_t>(width) * height;
    if (width == 0 || height == 0 || rgba.size() < pixels * 4)
        return std::unexpected(std::string("the image is empty or shorter than its size"));
    std::vector<unsigned char> rgb(pixels * 3);
    // Drops every fourth byte: pixel 5 is read from offsets 20 to 22 and written to 15 to 17.
    for (std::size_t i = 0; i < pixels; ++i) {
        rgb[i * 3] = rgba[i * 4];
        rgb[i * 3 + 1] = rgba[i * 4 + 1];
        rgb[i * 3 + 2] = rgba[i * 4 + 2];
    }
    jpeg_compress_struct info{};
    JpegError error{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    bool const done = compress(info, error, rgb.data(), width, height, quality, &buffer, &size);
    if (!done) {
        std::free(buffer);
        return std::unexpected(std::string(error.message));
    }
    std::string out(reinterpret_cast<char const*>(buffer), size);
    // The memory destination allocates with malloc, hence free once the bytes are copied.
    std::free(buffer);
    return out;
}

namespace {

// One source row or column and its share in an output position.
struct Tap {
    std::uint32_t index;
    float weight;
};

// For every output position, the source positions and weights of a triangle filter (support 1, scaled up by
// the shrink factor), normalised to sum 1.
std::vector<std::vector<Tap>> triangle_taps(std::uint32_t source, std::uint32_t target)
{
    // Shrinking 1000 to 500 gives scale 2 and support 2, so each output blends a wider span; when
    // enlarging, support stays at 1.
    double const scale = static_cast<double>(source) / target;
    double const support = std::max(1.0, scale);
    std::vector<std::vector<Tap>> taps(target);
    for (std::uint32_t out = 0; out < target; ++out) {
        // Pixel centres sit at half positions. At scale 2, output 0 has centre 1.0; sources 0, 1
        // and 2 weigh 0.75, 0.75 and 0.25, and dividing by 1.75 makes up for the part cut off at
        // the edge.
        double const centre = (out + 0.5) * scale;
        auto first = static_cast<std::int64_t>(std::floor(centre - support));
        auto last = static_cast<std::int64_t>(std::ceil(centre + support));
        double total = 0;
        for (std::int64_t i = std::max<std::int64_t>(first, 0); i <= last && i < source; ++i) {
            double const w = std::max(0.0, 1.0 - std::abs((i + 0.5 - centre) / support));
            if (w > 0) {
                taps[out].push_back({static_cast<std::uint32_t>(i), static_cast<float>(w)});
                total += w;
            }
        }
        // Guarantees one tap per output, so the division below cannot be by zero.
        if (taps[out].empty()) {
            taps[out].push_back({std::min<std::uint32_t>(static_cast<std::uint32_t>(centre), source - 1), 1.0F});
            total = 1;
        }
        for (auto& tap : taps[out])
            tap.weight = static_cast<float>(tap.weight / total);
    }
    return taps;
}

} // namespace

// The filter is separable, so two one-dimensional passes give the two-dimensional result at far
// lower cost. Alpha is filtered like the colour channels, without premultiplying.
attachments::RgbaImage resize_linear(attachments::RgbaImage const& source, std::uint32_t width, std::uint32_t height)
{
    auto const across = triangle_taps(source.width, width);
    auto const down = triangle_taps(source.height, height);
    // Rows first into a float buffer of width x source height, then columns.
    std::vector<float> middle(static_cast<std::size_t>(width) * source.height * 4);
    for (std::uint32_t y = 0; y < source.height; ++y) {
        std::uint8_t const* row = source.pixels.data() + static_cast<std::size_t>(y) * source.width * 4;
        float* out = middle.data() + static_cast<std::size_t>(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x)
            for (auto const& tap : across[x])
                for (int c = 0; c < 4; ++c)
                    out[x * 4 + c] += tap.weight * row[tap.index * 4 + c];
    }
    attachments::RgbaImage result{.width = width, .height = height,
                                  .pixels = std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* out = result.pixels.data() + static_cast<std::size_t>(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c) {
                float sum = 0;
                for (auto const& tap : down[y])
                    sum += tap.weight * middle[(static_cast<std::size_t>(tap.index) * width + x) * 4 + c];
                // Rounds once, after both passes; the clamp keeps float error from wrapping when
                // narrowed to a byte.
                out[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
            }
    }
    return result;
}

} // namespace screenshot_capture
