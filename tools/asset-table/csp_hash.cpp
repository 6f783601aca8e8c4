/*
 * Bytes are hashed and the raw digest, not its hex form, is Base64-encoded and wrapped in the
 * quotes that a policy source needs.
 */
#include "csp_hash.h"

#include "support/sha256.h"

#include <algorithm>
#include <string_view>

namespace asset_table {

std::string base64_encode(std::span<std::uint8_t const> bytes)
{
    constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    // Three bytes become four characters. A lone last byte 0x4D gives "TQ=="; a 32-byte digest
    // ends in a group of two, hence 44 characters with one "=".
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::size_t const count = std::min<std::size_t>(3, bytes.size() - at);
        // The first byte sits at the top, so absent bytes leave zero bits.
        std::uint32_t group = std::uint32_t { bytes[at] } << 16;
        if (count > 1)
            group |= std::uint32_t { bytes[at + 1] } << 8;
        if (count > 2)
            group |= bytes[at + 2];
        text.push_back(ALPHABET[(group >> 18) & 63]);
        text.push_back(ALPHABET[(group >> 12) & 63]);
        text.push_back(count > 1 ? ALPHABET[(group >> 6) & 63] : '=');
        text.push_back(count > 2 ? ALPHABET[group & 63] : '=');
    }
    return text;
}

std::string csp_sha256_source(std::span<std::uint8_t const> bytes)
{
    sha256::Sha256 hasher;
    hasher.update(bytes);
    sha256::Digest const digest = hasher.finish();
    return "'sha256-" + base64_encode(digest) + "'";
}

} // namespace asset_table
