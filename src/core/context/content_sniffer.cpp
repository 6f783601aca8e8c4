/*
 * Finds a media type by comparing the leading bytes with fixed signatures. The input is cut to the
 * header length and handed to five sniffers in turn; the first to return a value decides. Only
 * when all of them return nullopt does a scan for binary bytes choose between the two fallback
 * types. The shared prefix comparison checks the length before it reads, so short or empty input
 * simply fails to match. No state is kept between calls, and the returned views point at string
 * literals, so they outlive the input.
 */
#include "core/context/content_sniffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace app_context {

namespace {

// Sniffing reads no further than the resource header of the web's rules.
constexpr std::size_t SNIFF_LENGTH = 1445;

using Bytes = std::span<std::uint8_t const>;

bool is_white_space_byte(std::uint8_t b)
{
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool is_tag_terminating_byte(std::uint8_t b)
{
    return b == 0x20 || b == 0x3E;
}

std::uint8_t ascii_upper(std::uint8_t b)
{
    return b >= 'a' && b <= 'z' ? static_cast<std::uint8_t>(b - 'a' + 'A') : b;
}

// True when the bytes at `at` match the pattern; a '.' at the same position of `any` matches any byte there.
bool starts_with_at(Bytes bytes, std::size_t at, std::string_view pattern, std::string_view any = {})
{
    if (bytes.size() < at + pattern.size())
        return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The mask is indexed with the pattern's positions, so a non-empty one must be at least as
        // long as the pattern.
        if (!any.empty() && any[i] == '.')
            continue;
        if (bytes[at + i] != static_cast<std::uint8_t>(pattern[i]))
            return false;
    }
    return true;
}

bool starts_with(Bytes bytes, std::string_view pattern, std::string_view any = {})
{
    return starts_with_at(bytes, 0, pattern, any);
}

std::size_t skip_white_space(Bytes bytes)
{
    std::size_t at = 0;
    while (at < bytes.size() && is_white_space_byte(bytes[at]))
        ++at;
    return at;
}

// The HTML signatures: leading white space skipped, letter case ignored, then a space or ">".
bool has_html_signature(Bytes bytes)
{
    static constexpr std::array<std::string_view, 17> SIGNATURES { "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT",
        "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--" };
    std::size_t const at = skip_white_space(bytes);
    for (auto signature : SIGNATURES) {
        std::size_t const end = at + signature.size();
        // The byte after the signature has to exist because the terminator test reads it, so an
        // input of just "<P" is no match.
        if (bytes.size() <= end)
            continue;
        bool matches = true;
        // For "<body>", "<B" matches its two letters but fails on the "o" that follows; the loop
        // goes on to "<BODY", whose next byte is ">".
        for (std::size_t i = 0; i < signature.size() && matches; ++i)
            matches = ascii_upper(bytes[at + i]) == static_cast<std::uint8_t>(signature[i]);
        // NB: The comment signature needs no terminator in the rules, but "<!--" always continues anyway.
        if (matches && (signature == "<!--" || is_tag_terminating_byte(bytes[end])))
            return true;
    }
    return false;
}

std::optional<std::string_view> sniff_scriptable_or_document(Bytes bytes)
{
    if (has_html_signature(bytes))
        return "text/html";
    std::size_t const at = skip_white_space(bytes);
    if (starts_with_at(bytes, at, "<?xml"))
        return "text/xml";
    // From here on the signature must sit at offset 0; white space is skipped only for the markup
    // types above.
    if (starts_with(bytes, "%PDF-"))
        return "application/pdf";
    if (starts_with(bytes, "%!PS-Adobe-"))
        return "application/postscript";
    // Byte order marks have to be recognised before the binary scan: UTF-16 text such as FF FE 41
    // 00 contains a zero byte, which would otherwise make it binary.
    if (starts_with(bytes, "\xFE\xFF") || starts_with(bytes, "\xFF\xFE") || starts_with(bytes, "\xEF\xBB\xBF"))
        return "text/plain";
    return std::nullopt;
}

std::optional<std::string_view> sniff_image(Bytes bytes)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes in the pattern's length. A plain literal would end at its
    // first zero, leaving an empty pattern that matches every input.
    if (starts_with(bytes, "\x00\x00\x01\x00"sv) || starts_with(bytes, "\x00\x00\x02\x00"sv))
        return "image/x-icon";
    if (starts_with(bytes, "BM"))
        return "image/bmp";
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a"))
        return "image/gif";
    if (starts_with(bytes, "RIFF....WEBPVP", "xxxx....xxxxxx"))
        return "image/webp";
    if (starts_with(bytes, "\x89PNG\r\n\x1A\n"))
        return "image/png";
    if (starts_with(bytes, "\xFF\xD8\xFF"))
        return "image/jpeg";
    return std::nullopt;
}

// The caller must make sure that four bytes exist at the offset. Each byte is widened before its
// shift; 00 00 00 18 gives 24.
std::uint32_t read_be32(Bytes bytes, std::size_t at)
{
    return (std::uint32_t { bytes[at] } << 24) | (std::uint32_t { bytes[at + 1] } << 16)
        | (std::uint32_t { bytes[at + 2] } << 8) | std::uint32_t { bytes[at + 3] };
}

// An ISO base media file whose brands include "mp4".
bool is_mp4(Bytes bytes)
{
    if (bytes.size() < 12)
        return false;
    std::uint32_t const box_size = read_be32(bytes, 0);
    // The box must lie wholly inside the header, since the brand loop is bounded by its size, and
    // must reach past the major brand at offsets 8 to 11.
    if (box_size > bytes.size() || box_size % 4 != 0 || box_size < 12)
        return false;
    if (!starts_with_at(bytes, 4, "ftyp"))
        return false;
    if (starts_with_at(bytes, 8, "mp4"))
        return true;
    // The compatible brands start at 16, after the minor version at 12, which is no brand. A box
    // of 24 bytes is checked at 16 and 20. Three letters are compared, so "mp41" and "mp42" both
    // count.
    for (std::size_t at = 16; at + 3 <= box_size; at += 4) {
        if (starts_with_at(bytes, at, "mp4"))
            return true;
    }
    return false;
}

std::optional<std::string_view> sniff_audio_video(Bytes bytes)
{
    using namespace std::string_view_literals;
    if (starts_with(bytes, "FORM....AIFF", "xxxx....xxxx"))
        return "audio/aiff";
    if (starts_with(bytes, "ID3"))
        return "audio/mpeg";
    if (starts_with(bytes, "OggS\x00"sv))
        return "application/ogg";
    if (starts_with(bytes, "MThd\x00\x00\x00\x06"sv))
        return "audio/midi";
    if (starts_with(bytes, "RIFF....AVI ", "xxxx....xxxx"))
        return "video/avi";
    if (starts_with(bytes, "RIFF....WAVE", "xxxx....xxxx"))
        return "audio/wave";
    if (is_mp4(bytes))
        return "video/mp4";
    return std::nullopt;
}

// Web fonts are served under the types the interface's style sheet has always been given.
std::optional<std::string_view> sniff_font(Bytes bytes)
{
    using namespace std::string_view_literals;
    if (starts_with(bytes, "wOFF") || starts_with(bytes, "wOF2"))
        return "application/font-woff";
    if (starts_with(bytes, "\x00\x01\x00\x00"sv) || starts_with(bytes, "OTTO"))
        return "application/font-sfnt";
    if (starts_with(bytes, "ttcf"))
        return "font/collection";
    return std::nullopt;
}

std::optional<std::string_view> sniff_archive(Bytes bytes)
{
    using namespace std::string_view_literals;
    if (starts_with(bytes, "\x1F\x8B\x08"))
        return "application/x-gzip";
    if (starts_with(bytes, "PK\x03\x04"))
        return "application/zip";
    if (starts_with(bytes, "Rar!\x1A\x07\x00"sv))
        return "application/x-rar-compressed";
    return std::nullopt;
}

bool is_binary_data_byte(std::uint8_t b)
{
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as is everything
    // from 0x20 up, so UTF-8 text does not count as binary.
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

} // namespace

std::string_view sniff_media_type(std::span<std::uint8_t const> bytes)
{
    Bytes const header = bytes.first(std::min(bytes.size(), SNIFF_LENGTH));
    for (auto sniff : { sniff_scriptable_or_document, sniff_image, sniff_audio_video, sniff_font, sniff_archive }) {
        if (auto type = sniff(header))
            return *type;
    }
    // An empty header has no such byte and therefore ends as plain text.
    if (std::any_of(header.begin(), header.end(), is_binary_data_byte))
        return "application/octet-stream";
    return "text/plain";
}

} // namespace app_context
