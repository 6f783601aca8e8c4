#include "attachments/tiff_decode.h"

#include "support/str_cat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <tiffio.h>

namespace attachments {

namespace {

// The bytes the decoder reads through its client callbacks, and the first error it reported.
struct MemoryStream {
    std::span<std::uint8_t const> bytes;
    std::uint64_t offset = 0;
    std::string first_error = {};
};

tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* stream = static_cast<MemoryStream*>(handle);
    if (size <= 0 || stream->offset >= stream->bytes.size())
        return 0;
    std::uint64_t const count = std::min<std::uint64_t>(std::uint64_t(size), stream->bytes.size() - stream->offset);
    std::memcpy(buffer, stream->bytes.data() + stream->offset, count);
    stream->offset += count;
    return tmsize_t(count);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t)
{
    return -1; // opened for reading only
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence)
{
    auto* stream = static_cast<MemoryStream*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = stream->offset;
    else if (whence == SEEK_END)
        base = stream->bytes.size();
    else if (whence != SEEK_SET)
        return toff_t(-1);
    if (offset > UINT64_MAX - base)
        return toff_t(-1);
    stream->offset = base + offset; // past the end is allowed; reads there answer nothing
    return stream->offset;
}

int close_proc(thandle_t)
{
    return 0;
}

toff_t size_proc(thandle_t handle)
{
    return static_cast<MemoryStream*>(handle)->bytes.size();
}

int map_proc(thandle_t, void**, toff_t*)
{
    return 0; // no mapping: every read goes through read_proc
}

void unmap_proc(thandle_t, void*, toff_t) {}

int on_tiff_error(TIFF*, void* user_data, char const* module, char const* format, va_list arguments)
{
    auto* stream = static_cast<MemoryStream*>(user_data);
    if (stream->first_error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        stream->first_error = module && *module ? str_cat(module, ": ", text) : std::string(text);
    }
    return 1; // handled: nothing is printed
}

int on_tiff_warning(TIFF*, void*, char const*, char const*, va_list)
{
    return 1;
}

struct CloseTiff {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, CloseTiff>;

TiffHandle open_tiff(MemoryStream& stream, std::uint64_t memory_limit)
{
    stream.offset = 0;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(memory_limit));
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_tiff_error, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_tiff_warning, &stream);
    TIFF* tiff = TIFFClientOpenExt("image", "r", &stream, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                   map_proc, unmap_proc, options);
    TIFFOpenOptionsFree(options);
    return TiffHandle(tiff);
}

std::string error_text(MemoryStream const& stream, std::string_view fallback)
{
    return stream.first_error.empty() ? std::string(fallback) : stream.first_error;
}

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

std::expected<Dimensions, std::string> read_dimensions(TIFF* tiff, MemoryStream const& stream)
{
    Dimensions size;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &size.width) != 1 ||
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &size.height) != 1)
        return std::unexpected(error_text(stream, "the image has no width or height"));
    return size;
}

std::expected<void, std::string> check_limits(Dimensions size)
{
    if (size.width > TIFF_MAX_EDGE || size.height > TIFF_MAX_EDGE)
        return std::unexpected(str_cat("TIFF dimensions ", size.width, "x", size.height,
                                       " exceed the safe decode limit of ", TIFF_MAX_EDGE, "x", TIFF_MAX_EDGE));
    std::uint64_t const pixels = std::uint64_t(size.width) * size.height;
    if (pixels > TIFF_MAX_PIXELS)
        return std::unexpected(str_cat("TIFF decoded pixels require ", pixels * 4,
                                       " bytes, exceeding the safe memory limit of ", TIFF_DECODE_MEMORY_LIMIT,
                                       " bytes"));
    return {};
}

std::expected<RgbaImage, std::string> decode_rgba(TIFF* tiff, MemoryStream const& stream, Dimensions size)
{
    if (size.width == 0 || size.height == 0)
        return std::unexpected(std::string("the image has no pixels"));
    char message[1024] = {};
    if (TIFFRGBAImageOK(tiff, message) != 1)
        return std::unexpected(error_text(stream, message));
    // NB: The packed pixels are decoded straight into the RGBA buffer and unpacked in place, so the decode needs
    // no second buffer of the same size.
    RgbaImage image{.width = size.width, .height = size.height, .pixels = {}};
    std::size_t const pixels = std::size_t(size.width) * size.height;
    image.pixels.resize(pixels * 4);
    auto* raster = reinterpret_cast<std::uint32_t*>(image.pixels.data()); // operator new aligns for uint32
    if (TIFFReadRGBAImageOriented(tiff, size.width, size.height, raster, ORIENTATION_TOPLEFT, 1) != 1)
        return std::unexpected(error_text(stream, "the pixels could not be read"));
    for (std::size_t index = 0; index < pixels; ++index) {
        std::uint32_t packed;
        std::memcpy(&packed, &image.pixels[index * 4], sizeof packed);
        image.pixels[index * 4 + 0] = std::uint8_t(TIFFGetR(packed));
        image.pixels[index * 4 + 1] = std::uint8_t(TIFFGetG(packed));
        image.pixels[index * 4 + 2] = std::uint8_t(TIFFGetB(packed));
        image.pixels[index * 4 + 3] = std::uint8_t(TIFFGetA(packed));
    }
    return image;
}

} // namespace

std::expected<RgbaImage, std::string> decode_tiff_within_limits(std::span<std::uint8_t const> bytes)
{
    MemoryStream stream{.bytes = bytes};
    Dimensions size;
    {
        TiffHandle header = open_tiff(stream, TIFF_HEADER_MEMORY_LIMIT);
        if (!header)
            return std::unexpected("read TIFF dimensions failed: " + error_text(stream, "not a TIFF image"));
        auto read = read_dimensions(header.get(), stream);
        if (!read)
            return std::unexpected("read TIFF dimensions failed: " + read.error());
        size = *read;
    }
    if (auto checked = check_limits(size); !checked)
        return std::unexpected(std::move(checked.error()));

    // NB: Opened afresh under the tighter allocation limit, so nothing the header pass allocated carries over.
    stream.first_error.clear();
    TiffHandle tiff = open_tiff(stream, TIFF_DECODE_MEMORY_LIMIT);
    if (!tiff)
        return std::unexpected("decode TIFF image within safe limits failed: " +
                               error_text(stream, "not a TIFF image"));
    auto decoded_size = read_dimensions(tiff.get(), stream);
    if (!decoded_size)
        return std::unexpected("decode TIFF image within safe limits failed: " + decoded_size.error());
    if (auto checked = check_limits(*decoded_size); !checked)
        return std::unexpected("decode TIFF image within safe limits failed: " + checked.error());
    auto image = decode_rgba(tiff.get(), stream, *decoded_size);
    if (!image)
        return std::unexpected("decode TIFF image within safe limits failed: " + image.error());
    return image;
}

} // namespace attachments
