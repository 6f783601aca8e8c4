/*
 * Turns an image file, or image bytes already in memory, into a base64 data URL. For a path, the
 * type is resolved from the ending and the requested MIME type, the metadata is checked, and only
 * then is the file opened and read under the same size limit. TIFF bytes are held whole, decoded,
 * perhaps shrunk and re-encoded as PNG, while other images keep their bytes. The JSON variant
 * streams those other images chunk by chunk into the answer, and the plain variants build the URL
 * from a complete buffer. Failures travel back as message text, and no step after a failed one
 * runs.
 */
#include "attachments/image_data_url.h"

#include "file_system/file_system_read.h"
#include "root_support/renderer_fs_guards.h"
#include "root_support/unique_fd.h"
#include "attachments/lanczos_resample.h"
#include "attachments/png_encode.h"
#include "attachments/tiff_decode.h"
#include "support/ascii.h"
#include "support/base64.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/unicode_trim.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace attachments {

namespace {

// Compared with a lower-cased path, so "PHOTO.JPG" matches ".jpg".
constexpr std::array<std::string_view, 10> ACCEPTED_ENDINGS = {".png", ".jpg",  ".jpeg", ".gif",  ".webp",
                                                               ".bmp", ".tif",  ".tiff", ".avif", ".svg"};
constexpr std::string_view SVG_MIME = "image/svg+xml";

// The accepted type is later placed unescaped in the data URL and its JSON text, so this set must
// not admit a quote, a backslash, ";" or ",".
bool is_mime_character(char c)
{
    return ascii::is_alnum(c) || c == '+' || c == '-' ||
           c == '.' || c == '/';
}

bool is_specific_image_type(std::string_view requested)
{
    return requested.size() >= 6 && requested.starts_with("image/") && requested != "image/*" &&
           std::ranges::all_of(requested, is_mime_character);
}

bool is_tiff_path(std::string_view lower_path)
{
    return lower_path.ends_with(".tif") || lower_path.ends_with(".tiff");
}

// `mime` is the resolved type, not the raw request. A requested "image/png" does not admit
// "notes.txt", because without a listed ending only the SVG type passes.
bool is_accepted(std::string_view lower_path, std::string_view mime)
{
    return mime == SVG_MIME ||
           std::ranges::any_of(ACCEPTED_ENDINGS, [&](std::string_view ending) { return lower_path.ends_with(ending); });
}

// The file opened for reading, when it is (still) a regular file; its size as the descriptor sees it.
struct OpenedImage {
    renderer_fs::UniqueFd file;
    // Used to size buffers only. The readers go on to the end of the file and count what they
    // really get.
    std::uint64_t size = 0;
};

// A directory (EISDIR) and every refusal that is not a system error give the same "path is not a
// file" message; other system errors keep their own text.
std::expected<OpenedImage, std::string> open_regular(std::string const& path)
{
    // NB: The open never waits on a FIFO swapped in after the metadata check, and refuses anything but a file.
    auto opened = file_system::open_regular_for_reading_through_links(path);
    if (!opened && opened.error().refusal == file_system::ReadRefusal::System && opened.error().system.error_number != EISDIR)
        return std::unexpected("read image failed: " + system_error_text(opened.error().system.error_number));
    if (!opened)
        return std::unexpected(std::string("path is not a file"));
    renderer_fs::UniqueFd file(opened->release());
    struct stat status {};
    // Asks the descriptor rather than the path, so the type and size belong to the very file that
    // will be read, even if the path now names another.
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected("read image failed: " + system_error_text(errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(std::string("path is not a file"));
    return OpenedImage{.file = std::move(file), .size = std::uint64_t(status.st_size)};
}

// Reads at most MAX_PREVIEW_IMAGE_BYTES + 1 bytes, so a file that grew after its size was checked cannot make the
// read unbounded; a file that is no longer regular is refused as before.
std::expected<std::string, std::string> read_bounded(std::string const& path)
{
    auto opened = open_regular(path);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    auto const& file = opened->file;
    std::string bytes;
    // The spare byte lets the end of the file show without growing the buffer. A 1000-byte file
    // gets 1001 bytes: the first 1000 are filled, then a read for the last one returns 0 and the
    // loop ends.
    bytes.resize(std::min<std::uint64_t>(opened->size, MAX_PREVIEW_IMAGE_BYTES) + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t const got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected("read image failed: " + system_error_text(errno));
        if (got == 0)
            break;
        filled += std::size_t(got);
        // A full buffer means the file outgrew its recorded size. The buffer doubles, 1001 to 2002
        // for instance, but stops at one byte over the limit, which is enough to tell that the
        // file is too large.
        if (filled == bytes.size() && bytes.size() <= MAX_PREVIEW_IMAGE_BYTES)
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, MAX_PREVIEW_IMAGE_BYTES + 1));
    }
    if (filled > MAX_PREVIEW_IMAGE_BYTES)
        return std::unexpected(std::string("image is too large to preview"));
    // Drops the unused tail, so the string holds exactly the bytes read.
    bytes.resize(filled);
    return bytes;
}

// Decoding comes before the range check on `max_edge`, so a broken TIFF reports its decoding error
// even when the edge is out of range too. Without `max_edge` the image keeps its size.
std::expected<std::string, std::string> tiff_as_png(std::string const& bytes, std::optional<std::uint32_t> max_edge)
{
    auto decoded = decode_tiff_within_limits(
        std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    RgbaImage image = std::move(*decoded);
    if (max_edge) {
        // Zero must be refused here, because fit_within asserts an edge of at least 1 and divides
        // by the image's sides to find its ratio.
        if (*max_edge < 1 || *max_edge > TIFF_MAX_EDGE)
            return std::unexpected(str_cat("max_image_edge must be between 1 and ", TIFF_MAX_EDGE));
        // Keeps the proportions and never enlarges. With an edge of 1000, 4000x3000 becomes
        // 1000x750, while 800x600 comes back unchanged and skips the resampling.
        ImageSize const target = fit_within({image.width, image.height}, *max_edge);
        if (target != ImageSize{image.width, image.height})
            image = lanczos3_resize(image, target.width, target.height);
    }
    auto png = encode_rgba_png(image);
    if (!png)
        return std::unexpected("encode TIFF preview as PNG failed: " + png.error());
    return std::move(*png);
}

} // namespace

// Without a ";" find gives npos and substr keeps the whole value. "Image/PNG; q=1" becomes
// "image/png", and an empty value stays empty.
std::string normalized_mime_base(std::string_view value)
{
    return ascii::to_lower(string_utils::trim_white_space(value.substr(0, value.find(';'))));
}

// The order decides conflicts. SVG, by ending or by request, comes first; then a specific
// requested type beats the ending; then the ending is looked up. So "photo.jpg" gives "image/webp"
// when that is requested, but "image/jpeg" when nothing is.
std::string resolve_image_mime(std::string_view lower_path, std::string_view requested)
{
    if (lower_path.ends_with(".svg") || requested == SVG_MIME || requested == "image/svg")
        return std::string(SVG_MIME);
    if (is_specific_image_type(requested))
        return std::string(requested);
    static constexpr std::pair<std::string_view, std::string_view> BY_ENDING[] = {
        {".svg", SVG_MIME},       {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"},  {".bmp", "image/bmp"},  {".tif", "image/tiff"},  {".tiff", "image/tiff"},
    };
    for (auto const& [ending, mime] : BY_ENDING) {
        if (lower_path.ends_with(ending))
            return std::string(mime);
    }
    // ".png" has no entry in the table and gets its type here.
    return "image/png";
}

namespace {

// An accepted image's bytes as its data URL carries them, and their type.
struct PreviewImage {
    std::string bytes;
    std::string mime;
};

// Takes its strings by value, so a passed-through image is moved along instead of copied.
std::expected<PreviewImage, std::string> preview_image(std::string bytes, std::string mime, ImageBytes kind,
                                                       std::optional<std::uint32_t> max_image_edge)
{
    if (kind == ImageBytes::Tiff) {
        auto png = tiff_as_png(bytes, max_image_edge);
        if (!png)
            return std::unexpected(std::move(png.error()));
        bytes = std::move(*png);
        // The label must change with the bytes, which are PNG from here on whatever type was asked
        // for.
        mime = "image/png";
    }
    return PreviewImage{.bytes = std::move(bytes), .mime = std::move(mime)};
}

// The data URL appended to `out`, which grows once.
void append_data_url(std::string& out, PreviewImage const& image)
{
    std::string const head = str_cat("data:", image.mime, ";base64,");
    // Base64 turns every 3 bytes into 4 characters, so 3,000,000 bytes need 4,000,000. The extra
    // byte leaves room for the closing quote that read_image_data_url_json adds, which would
    // otherwise force a large reallocation.
    out.reserve(out.size() + head.size() + base64::encoded_size(image.bytes.size()) + 1);
    out.append(head);
    base64::encode_append(out, image.bytes);
}

// An image file that passed the type and metadata checks: its type, and how its bytes reach the answer.
struct CheckedImage {
    std::string mime;
    ImageBytes kind = ImageBytes::PassThrough;
};

// The type is settled from the text of the path alone, so an unsupported file is refused before
// the disk is touched. The size check here is an early refusal; the readers enforce the limit
// again, since the file can change in between.
std::expected<CheckedImage, std::string> checked_image(std::string const& canonical_path,
                                                       std::optional<std::string_view> mime_type)
{
    std::string const lower_path = ascii::to_lower(canonical_path);
    std::string mime = resolve_image_mime(lower_path, normalized_mime_base(mime_type.value_or("")));
    if (!is_accepted(lower_path, mime))
        return std::unexpected(std::string("unsupported image file"));

    struct stat status {};
    if (::stat(canonical_path.c_str(), &status) != 0)
        return std::unexpected("read image metadata failed: " + system_error_text(errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(std::string("path is not a file"));
    if (std::uint64_t(status.st_size) > MAX_PREVIEW_IMAGE_BYTES)
        return std::unexpected(std::string("image is too large to preview"));
    // Either sign is enough: "scan.tif" requested as "image/png" resolves to "image/png", yet its
    // bytes must still be decoded as TIFF.
    ImageBytes const kind =
        mime == "image/tiff" || is_tiff_path(lower_path) ? ImageBytes::Tiff : ImageBytes::PassThrough;
    return CheckedImage{.mime = std::move(mime), .kind = kind};
}

std::expected<PreviewImage, std::string> preview_image_at(std::string const& canonical_path,
                                                          std::optional<std::string_view> mime_type,
                                                          std::optional<std::uint32_t> max_image_edge)
{
    auto checked = checked_image(canonical_path, mime_type);
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    auto bytes = read_bounded(canonical_path);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    return preview_image(std::move(*bytes), std::move(checked->mime), checked->kind, max_image_edge);
}

// The data URL of an image passed through, appended to `text` as the file is read, a chunk at a time: the file's
// bytes are never held whole. The same bounds and errors as read_bounded.
std::expected<void, std::string> append_streamed_data_url(std::string& text, std::string const& path,
                                                          std::string_view mime)
{
    auto opened = open_regular(path);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    std::string const head = str_cat("data:", mime, ";base64,");
    // Capped so that a file that has grown since the metadata check cannot inflate the
    // reservation.
    auto const expected_size = std::min<std::uint64_t>(opened->size, MAX_PREVIEW_IMAGE_BYTES);
    text.reserve(text.size() + head.size() + base64::encoded_size(expected_size) + 1);
    text.append(head);
    // NB: A multiple of three, so the encodings of full chunks join into the encoding of the whole.
    constexpr std::size_t CHUNK = 3 * 16384;
    auto const chunk = std::make_unique_for_overwrite<char[]>(CHUNK);
    std::uint64_t total = 0;
    for (bool end = false; !end;) {
        std::size_t filled = 0;
        // A read may return fewer bytes than asked, so the chunk is filled up before it is
        // encoded. Encoding a short piece could put "=" padding in the middle of the URL. A
        // 100,000-byte file is encoded as 49,152, 49,152 and 1,696 bytes, and only the last piece
        // is padded.
        while (filled < CHUNK) {
            ssize_t const got = ::read(opened->file.get(), chunk.get() + filled, CHUNK - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected("read image failed: " + system_error_text(errno));
            if (got == 0) {
                end = true;
                break;
            }
            filled += std::size_t(got);
        }
        total += filled;
        // Checked before encoding, so the excess chunk is never appended. After an error `text`
        // still holds a partial URL, which the caller must discard.
        if (total > MAX_PREVIEW_IMAGE_BYTES)
            return std::unexpected(std::string("image is too large to preview"));
        base64::encode_append(text, std::string_view(chunk.get(), filled));
    }
    return {};
}

} // namespace

// Checks neither the size nor the type of its input. Unless `kind` is Tiff, `mime` goes into the
// URL as given, so the caller must pass one that is fit for it.
std::expected<std::string, std::string> image_bytes_data_url(std::string bytes, std::string mime, ImageBytes kind,
                                                             std::optional<std::uint32_t> max_image_edge)
{
    auto image = preview_image(std::move(bytes), std::move(mime), kind, max_image_edge);
    if (!image)
        return std::unexpected(std::move(image.error()));
    std::string url;
    append_data_url(url, *image);
    return url;
}

std::expected<std::string, std::string> read_image_data_url_from_path(std::string const& canonical_path,
                                                                      std::optional<std::string_view> mime_type,
                                                                      std::optional<std::uint32_t> max_image_edge)
{
    auto image = preview_image_at(canonical_path, mime_type, max_image_edge);
    if (!image)
        return std::unexpected(std::move(image.error()));
    std::string url;
    append_data_url(url, *image);
    return url;
}

std::expected<std::string, std::string> read_image_data_url(RendererFsAccess& access, std::string_view path,
                                                            std::optional<std::string_view> mime_type,
                                                            std::optional<std::uint32_t> max_image_edge)
{
    auto canonical = renderer_fs::ensure_renderer_read_access(access, path, renderer_fs::AllowMissing::No);
    if (!canonical)
        return std::unexpected(std::move(canonical.error()));
    // The file work uses the canonical path that the access check answered, not the caller's
    // spelling, so both concern the same path.
    return read_image_data_url_from_path(*canonical, mime_type, max_image_edge);
}

std::expected<std::string, std::string>
read_image_data_url_json(RendererFsAccess& access, std::string_view path, std::optional<std::string_view> mime_type,
                         std::optional<std::uint32_t> max_image_edge)
{
    auto canonical = renderer_fs::ensure_renderer_read_access(access, path, renderer_fs::AllowMissing::No);
    if (!canonical)
        return std::unexpected(std::move(canonical.error()));
    // Run before anything is read, because the kind decides between streaming and decoding, and
    // the streamed header needs the resolved type.
    auto checked = checked_image(*canonical, mime_type);
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    // NB: A data URL holds only letters, digits and "+/=:;,.-" (the type passed is_mime_character or is one of
    // ours), none of which a JSON string escapes: the quotes around it make its JSON text.
    std::string text(1, '"');
    if (checked->kind == ImageBytes::PassThrough) {
        if (auto streamed = append_streamed_data_url(text, *canonical, checked->mime); !streamed)
            return std::unexpected(std::move(streamed.error()));
    } else {
        // Decoding needs the whole file, so TIFF takes the buffered route, which repeats the type
        // and metadata checks before its read.
        auto image = preview_image_at(*canonical, mime_type, max_image_edge);
        if (!image)
            return std::unexpected(std::move(image.error()));
        append_data_url(text, *image);
    }
    text.push_back('"');
    return text;
}

} // namespace attachments
