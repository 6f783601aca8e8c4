/*
 * Each asset is compressed in one call and then decoded again in memory, so a caller gets either a
 * stream proven to match its input or an error naming the key. The key serves only to pick the
 * encoder mode and to word errors.
 */
#include "brotli_compress.h"

#include "support/str_cat.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>

namespace asset_table {

namespace {

BrotliEncoderMode mode_for(std::string_view key)
{
    // Matching is case-sensitive; a key in neither list, such as "/logo.png", gets the generic
    // mode. The mode affects size, not the decoded bytes.
    constexpr std::array<std::string_view, 4> FONTS { ".ttf", ".otf", ".woff", ".woff2" };
    constexpr std::array<std::string_view, 7> TEXTS { ".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt" };
    auto ends = [&](auto const& list) { return std::any_of(list.begin(), list.end(), [&](auto e) { return key.ends_with(e); }); };
    if (ends(FONTS))
        return BROTLI_MODE_FONT;
    if (ends(TEXTS))
        return BROTLI_MODE_TEXT;
    return BROTLI_MODE_GENERIC;
}

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> brotli_compress(
    std::string_view key, std::span<std::uint8_t const> bytes)
{
    // In: the buffer's capacity; out: the stream's real length, to which the buffer is then cut.
    // The floor of 64 keeps the buffer non-empty.
    std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64);
    std::vector<std::uint8_t> stream(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode_for(key), bytes.size(), bytes.data(),
            &size, stream.data()))
        return std::unexpected(str_cat("Brotli compression failed for ", key));
    stream.resize(size);

    std::vector<std::uint8_t> check(bytes.size());
    std::size_t decoded = check.size();
    if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, check.data()) != BROTLI_DECODER_RESULT_SUCCESS
        || decoded != bytes.size() || !std::equal(check.begin(), check.end(), bytes.begin()))
        return std::unexpected(str_cat("Brotli stream of ", key, " does not decode to the file"));
    return stream;
}

} // namespace asset_table
