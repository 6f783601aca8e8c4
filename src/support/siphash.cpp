#include "support/siphash.h"

#include <bit>

namespace siphash {

namespace {

constexpr int COMPRESSION_ROUNDS = 1;
constexpr int FINALIZATION_ROUNDS = 3;

enum class OutputWidth { Bits64, Bits128 };

struct State {
    std::uint64_t v0;
    std::uint64_t v1;
    std::uint64_t v2;
    std::uint64_t v3;

    void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(std::uint64_t block)
    {
        v3 ^= block;
        for (int i = 0; i < COMPRESSION_ROUNDS; ++i)
            round();
        v0 ^= block;
    }

    std::uint64_t finalize(std::uint8_t marker)
    {
        v2 ^= marker;
        for (int i = 0; i < FINALIZATION_ROUNDS; ++i)
            round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

std::uint64_t read_le64(std::uint8_t const* bytes, std::size_t count)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// Absorbs the whole message, the final block carrying the length's low byte in its top byte.
State absorb(SipKey key, std::span<std::uint8_t const> bytes, OutputWidth width)
{
    State state {
        .v0 = key.k0 ^ 0x736f6d6570736575ULL,
        .v1 = key.k1 ^ 0x646f72616e646f6dULL,
        .v2 = key.k0 ^ 0x6c7967656e657261ULL,
        .v3 = key.k1 ^ 0x7465646279746573ULL,
    };
    if (width == OutputWidth::Bits128)
        state.v1 ^= 0xee;

    std::size_t const whole = bytes.size() - bytes.size() % 8;
    for (std::size_t offset = 0; offset < whole; offset += 8)
        state.compress(read_le64(bytes.data() + offset, 8));

    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    last |= read_le64(bytes.data() + whole, bytes.size() - whole);
    state.compress(last);
    return state;
}

std::span<std::uint8_t const> as_bytes(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

} // namespace

std::uint64_t siphash13_64(SipKey key, std::span<std::uint8_t const> bytes)
{
    State state = absorb(key, bytes, OutputWidth::Bits64);
    return state.finalize(0xff);
}

std::uint64_t siphash13_64(SipKey key, std::string_view bytes)
{
    return siphash13_64(key, as_bytes(bytes));
}

Hash128 siphash13_128(SipKey key, std::span<std::uint8_t const> bytes)
{
    State state = absorb(key, bytes, OutputWidth::Bits128);
    Hash128 out;
    out.h1 = state.finalize(0xee);
    state.v1 ^= 0xdd;
    out.h2 = state.finalize(0x00);
    return out;
}

Hash128 siphash13_128(SipKey key, std::string_view bytes)
{
    return siphash13_128(key, as_bytes(bytes));
}

} // namespace siphash
