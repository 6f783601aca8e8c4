// Opaque, short-lived file references ("sfr_" + 32 lower-case hex digits) that stand for a file's path towards
// the interface, and the entropy behind them. Any thread; no lock (one atomic counter, per-thread hash keys).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace file_selection_broker {

// A reference issued at T expires at T + REFERENCE_LIFETIME_MS; it counts as expired once expiry <= now.
inline constexpr std::uint64_t REFERENCE_LIFETIME_MS = 600'000;

// The two built-in domain labels of a draw: one for the high half, one for the low half.
inline constexpr std::uint64_t HIGH_DRAW_LABEL = 0x6b656c766f2d6869; // "kelvo-hi"
inline constexpr std::uint64_t LOW_DRAW_LABEL = 0x6b656c766f2d6c6f;  // "kelvo-lo"

// Advanced by one for every reference drawn, so concurrent draws never share inputs. Shared with the template
// subsystems' opaque references.
extern std::atomic<std::uint64_t> SOURCE_FILE_REF_COUNTER;

// Milliseconds since 1970 (0 when the clock is before 1970).
[[nodiscard]] std::uint64_t current_epoch_ms();

// now + REFERENCE_LIFETIME_MS, saturating at the largest value instead of wrapping.
[[nodiscard]] std::uint64_t reference_expiry(std::uint64_t now);

// SipHash-1-3 under this thread's random keys (seeded once from getrandom(2); the first key moves on after every
// use) over the label, the counter value, the time in nanoseconds, the process id and the thread id.
[[nodiscard]] std::uint64_t entropy_u64(std::uint64_t counter_value, std::uint64_t domain_label);

// prefix + high draw + low draw, each as 16 lower-case hex digits; takes one counter value.
[[nodiscard]] std::string draw_file_ref(std::string_view prefix);

// A new "sfr_" reference.
[[nodiscard]] std::string generate_source_file_ref();

// 1 to 256 characters: an ASCII letter or digit, then ASCII letters, digits, "-", "." or "_".
[[nodiscard]] bool is_protocol_safe_source_ref(std::string_view reference);

} // namespace file_selection_broker
