#include "attachments/png_encode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <png.h>
#include <vector>

namespace attachments {

namespace {

// Everything the libpng callbacks reach; only trivially destructible members, since libpng leaves by longjmp.
struct EncodeContext {
    std::string* output;
    char error[256];
};

void on_png_error(png_structp png, png_const_charp message)
{
    auto* context = static_cast<EncodeContext*>(png_get_error_ptr(png));
    std::snprintf(context->error, sizeof context->error, "%s", message ? message : "unknown PNG error");
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length)
{
    auto* context = static_cast<EncodeContext*>(png_get_io_ptr(png));
    try {
        context->output->append(reinterpret_cast<char const*>(data), length);
    } catch (std::exception const&) {
        // NB: An exception must not cross libpng's C frames, so it becomes libpng's own error path.
        png_error(png, "out of memory while writing the PNG");
    }
}

void on_flush(png_structp) {}

// NB: Holds no object with a destructor between setjmp and the last libpng call, so a longjmp skips nothing.
bool encode_rows(EncodeContext& context, RgbaImage const& image, png_bytep const* rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(context.error, sizeof context.error, "%s", "cannot create the PNG writer");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(context.error, sizeof context.error, "%s", "cannot create the PNG header");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &context, on_write, on_flush);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

std::expected<std::string, std::string> encode_rgba_png(RgbaImage const& image)
{
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4)
        return std::unexpected(std::string("image has no pixels to encode"));
    std::vector<png_bytep> rows(image.height);
    auto* base = const_cast<png_bytep>(image.pixels.data()); // libpng only reads the rows it is given
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows[y] = base + std::size_t(y) * image.width * 4;
    std::string output;
    EncodeContext context{.output = &output, .error = {}};
    if (!encode_rows(context, image, rows.data()))
        return std::unexpected(std::string(context.error));
    return output;
}

} // namespace attachments
