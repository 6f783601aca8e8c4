/*
 * Picks the content type of an asset from its key and its bytes. The name check for SVG comes
 * first, then the sniffed type, and the extension table is the last resort for bytes that look
 * like plain text.
 */
#include "core/context/media_type.h"

#include "core/context/content_sniffer.h"

#include <array>
#include <utility>

namespace app_context {

namespace {

std::string_view media_type_by_extension(std::string_view key)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> BY_EXTENSION { {
        { "js", "text/javascript" },
        { "mjs", "text/javascript" },
        { "css", "text/css" },
        { "less", "text/css" },
        { "sass", "text/css" },
        { "styl", "text/css" },
        { "csv", "text/csv" },
        { "html", "text/html" },
        { "ico", "image/vnd.microsoft.icon" },
        { "json", "application/json" },
        { "jsonld", "application/ld+json" },
        { "mp4", "video/mp4" },
        { "bin", "application/octet-stream" },
        { "rtf", "application/rtf" },
        { "svg", "image/svg+xml" },
        { "txt", "text/plain" },
    } };
    std::size_t const dot = key.rfind('.');
    // The text after the last dot of the whole key, so a dot in a folder name counts too:
    // "/v1.2/readme" gives "2/readme", which matches no row and ends as "text/html".
    std::string_view const extension = dot == std::string_view::npos ? key : key.substr(dot + 1);
    for (auto const& [known, type] : BY_EXTENSION) {
        if (extension == known)
            return type;
    }
    return "text/html";
}

} // namespace

std::string_view media_type_of(std::string_view key, std::span<std::uint8_t const> bytes)
{
    // Tested before the bytes are sniffed, so no sniffed type can replace it.
    if (key.ends_with(".svg"))
        return "image/svg+xml";
    std::string_view const sniffed = sniff_media_type(bytes);
    if (sniffed != "text/plain")
        return sniffed;
    return media_type_by_extension(key);
}

} // namespace app_context
