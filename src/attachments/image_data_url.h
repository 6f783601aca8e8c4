// Images the page may read, answered as "data:<mime>;base64,<bytes>" for previews and inline images. TIFF is
// decoded under memory limits and re-encoded as PNG (optionally shrunk to `maxImageEdge`); every other accepted
// image is passed through byte for byte and never decoded. Blocking disk work: run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

class RendererFsAccess;

namespace attachments {

inline constexpr std::uint64_t MAX_PREVIEW_IMAGE_BYTES = 20'971'520;

// The part of a MIME type before its first ";", trimmed of Unicode white space, ASCII letters lower-cased.
[[nodiscard]] std::string normalized_mime_base(std::string_view value);

// The answer's MIME type for a path (lower-cased) and the normalised requested type.
[[nodiscard]] std::string resolve_image_mime(std::string_view lower_path, std::string_view requested);

// How the bytes of an accepted image reach the answer: TIFF is decoded and re-encoded as PNG, anything else is
// passed through unchanged (and `max_image_edge` ignored).
enum class ImageBytes { Tiff, PassThrough };

// The data URL of bytes already read: the step after the file checks, open to any byte source.
[[nodiscard]] std::expected<std::string, std::string> image_bytes_data_url(std::string bytes, std::string mime,
                                                                          ImageBytes kind,
                                                                          std::optional<std::uint32_t> max_image_edge);

// The whole command: the read-access check first (its error unchanged), then the file work below.
[[nodiscard]] std::expected<std::string, std::string>
read_image_data_url(RendererFsAccess& access, std::string_view path, std::optional<std::string_view> mime_type,
                    std::optional<std::uint32_t> max_image_edge);

// The same answer as the JSON string that holds it, written once as its text: the command's answer, so that a data
// URL of tens of megabytes is neither copied again nor escaped byte by byte.
[[nodiscard]] std::expected<std::string, std::string>
read_image_data_url_json(RendererFsAccess& access, std::string_view path, std::optional<std::string_view> mime_type,
                         std::optional<std::uint32_t> max_image_edge);

// The file work on a path that passed the access check (its canonical form).
[[nodiscard]] std::expected<std::string, std::string>
read_image_data_url_from_path(std::string const& canonical_path, std::optional<std::string_view> mime_type,
                              std::optional<std::uint32_t> max_image_edge);

} // namespace attachments
