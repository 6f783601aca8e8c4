#include "cua_actions/x11/png_encode.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace cua_actions::x11 {

namespace {

struct WriteState {
    std::string* bytes = nullptr;
    std::string reason = {};
};

void append_bytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
    state->bytes->append(reinterpret_cast<char const*>(data), length);
}

void flush_nothing(png_structp) {}

[[noreturn]] void fail(png_structp png, png_const_charp message)
{
    auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
    state->reason = message ? message : "unknown error";
    png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// NB: libpng reports errors by longjmp; only trivially destructible locals live between setjmp and the jump.
bool write_header(png_structp png, png_infop info, std::int32_t width, std::int32_t height)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_write_info(png, info);
    return true;
}

bool write_rows(png_structp png, png_infop info, std::int32_t height, PngRowSource const& fill, std::uint8_t* row)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    for (std::int32_t at = 0; at < height; ++at) {
        fill(at, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

} // namespace

std::expected<std::string, PngError> encode_png_rows(std::int32_t width, std::int32_t height, PngRowSource const& fill)
{
    std::string bytes;
    // NB: Room for the worst case up front, so the output is never moved while it grows; pages that are not
    // written are never touched.
    bytes.reserve((static_cast<std::size_t>(width) * 4 + 1) * static_cast<std::size_t>(height) + 4096);
    WriteState state{&bytes};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, fail, ignore_warning);
    if (!png)
        return std::unexpected(PngError{PngStage::header, "cannot create the PNG writer"});
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected(PngError{PngStage::header, "cannot create the PNG header"});
    }
    png_set_write_fn(png, &state, append_bytes, flush_nothing);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
    std::expected<std::string, PngError> result;
    if (!write_header(png, info, width, height))
        result = std::unexpected(PngError{PngStage::header, state.reason});
    else if (!write_rows(png, info, height, fill, row.data()))
        result = std::unexpected(PngError{PngStage::image, state.reason});
    else
        result = std::move(bytes);
    png_destroy_write_struct(&png, &info);
    return result;
}

std::expected<std::string, PngError> encode_png(RgbaImage const& image)
{
    std::size_t const row_bytes = static_cast<std::size_t>(image.width) * 4;
    return encode_png_rows(image.width, image.height, [&](std::int32_t row, std::uint8_t* out) {
        std::memcpy(out, image.pixels.data() + static_cast<std::size_t>(row) * row_bytes, row_bytes);
    });
}

} // namespace cua_actions::x11
