// Random numbers from the system's cryptographic generator, for the policy nonces. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace app_context {

// Answers a random 64-bit number or the error text of the failed call. A plain function pointer, so tests can
// hand the asset handler a generator of their own.
using RandomSource = std::expected<std::uint64_t, std::string> (*)();

// Eight bytes from the kernel's generator (support/system_random), read as a little-endian number; the error is
// the failed call's text.
[[nodiscard]] std::expected<std::uint64_t, std::string> system_random_u64();

} // namespace app_context
