// Bytes from the kernel's cryptographic generator (getrandom(2)). Blocks only before the generator is seeded at
// boot. Any thread.
#pragma once

#include "support/system_error.h"

#include <cstdint>
#include <expected>
#include <span>

namespace system_random {

// Fills every byte, retrying interrupted and short reads.
[[nodiscard]] std::expected<void, SystemError> fill_random_bytes(std::span<std::uint8_t> bytes);

// Eight random bytes read as a little-endian number.
[[nodiscard]] std::expected<std::uint64_t, SystemError> random_u64();

} // namespace system_random
