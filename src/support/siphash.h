// SipHash-1-3: one compression round per 8-byte block and three finalisation rounds. Not a MAC: its users (the
// embedded asset index, the entropy of file references) only need a well-mixed, keyed hash of short inputs.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace siphash {

struct SipKey {
    std::uint64_t k0 { 0 };
    std::uint64_t k1 { 0 };
};

// The two output words of the 128-bit form: h1 is finalised first, h2 after it.
struct Hash128 {
    std::uint64_t h1 { 0 };
    std::uint64_t h2 { 0 };

    friend bool operator==(Hash128 const&, Hash128 const&) = default;
};

// The 64-bit form.
[[nodiscard]] std::uint64_t siphash13_64(SipKey key, std::span<std::uint8_t const> bytes);
[[nodiscard]] std::uint64_t siphash13_64(SipKey key, std::string_view bytes);

// The 128-bit form.
[[nodiscard]] Hash128 siphash13_128(SipKey key, std::span<std::uint8_t const> bytes);
[[nodiscard]] Hash128 siphash13_128(SipKey key, std::string_view bytes);

} // namespace siphash
