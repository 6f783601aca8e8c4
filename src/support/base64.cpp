#include "support/base64.h"

#include "support/str_cat.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace base64 {

static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static constexpr std::array<std::int8_t, 256> decode_table()
{
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<std::uint8_t>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return table;
}

std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// The two symbols of every 12 bits, so a group of three bytes takes two looks instead of four.
static constexpr std::array<std::array<char, 2>, 4096> symbol_pairs()
{
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t bits = 0; bits < pairs.size(); ++bits)
        pairs[bits] = {ALPHABET[bits >> 6], ALPHABET[bits & 63]};
    return pairs;
}

// Writes the encoding of `bytes` at `to`, which has room for encoded_size of them.
static void encode_into(char* to, std::string_view bytes)
{
    static constexpr auto PAIRS = symbol_pairs();
    auto const* in = reinterpret_cast<std::uint8_t const*>(bytes.data());
    std::size_t i = 0;
    // NB: Six bytes (eight symbols) a turn from one eight-byte load, while two bytes past them remain to be read;
    // a large image's data URL spends most of its time here.
    for (; i + 8 <= bytes.size(); i += 6) {
        std::uint64_t word = 0;
        std::memcpy(&word, in + i, sizeof word);
        if constexpr (std::endian::native == std::endian::little)
            word = std::byteswap(word);
        std::array<char, 8> symbols{};
        std::memcpy(symbols.data(), PAIRS[(word >> 52) & 4095].data(), 2);
        std::memcpy(symbols.data() + 2, PAIRS[(word >> 40) & 4095].data(), 2);
        std::memcpy(symbols.data() + 4, PAIRS[(word >> 28) & 4095].data(), 2);
        std::memcpy(symbols.data() + 6, PAIRS[(word >> 16) & 4095].data(), 2);
        std::memcpy(to, symbols.data(), symbols.size());
        to += symbols.size();
    }
    for (; i + 3 <= bytes.size(); i += 3) {
        auto const group = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | std::uint32_t(in[i + 2]);
        std::memcpy(to, PAIRS[group >> 12].data(), 2);
        std::memcpy(to + 2, PAIRS[group & 4095].data(), 2);
        to += 4;
    }
    std::size_t const left = bytes.size() - i;
    if (left == 0)
        return;
    std::uint32_t group = std::uint32_t(in[i]) << 16;
    if (left == 2)
        group |= std::uint32_t(in[i + 1]) << 8;
    to[0] = ALPHABET[(group >> 18) & 63];
    to[1] = ALPHABET[(group >> 12) & 63];
    to[2] = left == 2 ? ALPHABET[(group >> 6) & 63] : '=';
    to[3] = '=';
}

void encode_append(std::string& out, std::string_view bytes)
{
    // NB: Written straight into the new room: clearing it first would cost a pass of its own.
    std::size_t const start = out.size();
    std::size_t const size = start + encoded_size(bytes.size());
    out.resize_and_overwrite(size, [&](char* data, std::size_t) noexcept {
        encode_into(data + start, bytes);
        return size;
    });
}

void encode_append(std::vector<std::uint8_t>& out, std::string_view bytes)
{
    std::size_t const start = out.size();
    out.resize(start + encoded_size(bytes.size()));
    encode_into(reinterpret_cast<char*>(out.data() + start), bytes);
}

std::string encode(std::string_view bytes)
{
    std::string out;
    encode_append(out, bytes);
    return out;
}

std::expected<std::string, std::string> decode(std::string_view text)
{
    static constexpr auto TABLE = decode_table();
    std::size_t const data_end = std::min(text.find('='), text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const byte = static_cast<std::uint8_t>(text[i]);
        bool const valid = i < data_end ? TABLE[byte] >= 0 : byte == '=';
        if (!valid)
            return std::unexpected(str_cat("Invalid symbol ", int(byte), ", offset ", i, "."));
    }
    if (text.size() % 4 != 0)
        return std::unexpected(std::string("Invalid input length."));
    std::size_t const padding = text.size() - data_end;
    if (padding > 2)
        return std::unexpected(std::string("Invalid padding."));

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        std::size_t symbols = 0;
        for (; symbols < 4 && i + symbols < data_end; ++symbols)
            group |= std::uint32_t(TABLE[static_cast<std::uint8_t>(text[i + symbols])]) << (18 - 6 * symbols);
        out += static_cast<char>((group >> 16) & 0xff);
        if (symbols >= 3)
            out += static_cast<char>((group >> 8) & 0xff);
        if (symbols == 4)
            out += static_cast<char>(group & 0xff);
        // Canonical form only: the bits below the last whole byte must be zero, so each text has one decoding.
        std::uint32_t const trailing = symbols == 2 ? 0xffffu : symbols == 3 ? 0xffu : 0u;
        if ((group & trailing) != 0) {
            auto const last = i + symbols - 1;
            return std::unexpected(str_cat("Invalid last symbol ", int(static_cast<std::uint8_t>(text[last])),
                                           ", offset ", last, "."));
        }
    }
    return out;
}

} // namespace base64
