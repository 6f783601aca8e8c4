// Random numbers from the system's cryptographic generator, for the policy nonces. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace app_context {

// Answers a random 64-bit number or the error text of the failed call. A plain function pointer, so tests can
// hand the asset handler a generator of their own.
using RandomSource = std::expected<std::uint64_t, std::string> (*)();

// Eight bytes from getrandom(2), read as a little-endian number. Blocks only before the kernel's generator is
// seeded at boot.
[[nodiscard]] std::expected<std::uint64_t, std::string> system_random_u64();

} // namespace app_context
