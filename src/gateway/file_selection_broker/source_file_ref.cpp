#include "gateway/file_selection_broker/source_file_ref.h"

#include "support/ascii.h"
#include "support/siphash.h"
#include "support/system_random.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <unistd.h>

namespace file_selection_broker {

constinit std::atomic<std::uint64_t> SOURCE_FILE_REF_COUNTER { 0 };

namespace {

constexpr std::size_t MAX_REFERENCE_LENGTH = 256;

struct ThreadKeys {
    siphash::SipKey key {};

    static ThreadKeys seeded()
    {
        std::array<std::uint8_t, 16> bytes {};
        ThreadKeys keys;
        if (system_random::fill_random_bytes(bytes)) {
            for (std::size_t i = 0; i < 8; ++i) {
                keys.key.k0 |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
                keys.key.k1 |= static_cast<std::uint64_t>(bytes[8 + i]) << (8 * i);
            }
            return keys;
        }
        // NB: Only kernels without getrandom() get here. The counter, clock and ids in every draw still keep
        // references unique; they are merely easier to guess.
        keys.key.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        keys.key.k1 = reinterpret_cast<std::uintptr_t>(&keys);
        return keys;
    }
};

template <std::size_t N>
void put_le(std::array<std::uint8_t, 44>& out, std::size_t& at, std::uint64_t value)
{
    for (std::size_t i = 0; i < N; ++i)
        out[at++] = i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0;
}

std::uint64_t epoch_nanoseconds()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void append_hex16(std::string& out, std::uint64_t value)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4)
        out.push_back(DIGITS[(value >> shift) & 0x0f]);
}

} // namespace

std::uint64_t current_epoch_ms()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t reference_expiry(std::uint64_t now)
{
    constexpr auto LARGEST = std::numeric_limits<std::uint64_t>::max();
    return now > LARGEST - REFERENCE_LIFETIME_MS ? LARGEST : now + REFERENCE_LIFETIME_MS;
}

std::uint64_t entropy_u64(std::uint64_t counter_value, std::uint64_t domain_label)
{
    thread_local ThreadKeys keys = ThreadKeys::seeded();
    siphash::SipKey const key = keys.key;
    keys.key.k0 += 1;

    // Label 8, counter 8, time 16 (nanoseconds fit the low half until the year 2554), pid 4, thread id 8.
    std::array<std::uint8_t, 44> input {};
    std::size_t at = 0;
    put_le<8>(input, at, domain_label);
    put_le<8>(input, at, counter_value);
    put_le<16>(input, at, epoch_nanoseconds());
    put_le<4>(input, at, static_cast<std::uint32_t>(::getpid()));
    put_le<8>(input, at, static_cast<std::uint64_t>(::gettid()));
    return siphash::siphash13_64(key, input);
}

std::string draw_file_ref(std::string_view prefix)
{
    std::uint64_t const counter = SOURCE_FILE_REF_COUNTER.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t const high = entropy_u64(counter, HIGH_DRAW_LABEL);
    std::uint64_t const low = entropy_u64(counter, LOW_DRAW_LABEL);
    std::string reference(prefix);
    reference.reserve(prefix.size() + 32);
    append_hex16(reference, high);
    append_hex16(reference, low);
    return reference;
}

std::string generate_source_file_ref() { return draw_file_ref("sfr_"); }

bool is_protocol_safe_source_ref(std::string_view reference)
{
    if (reference.empty() || reference.size() > MAX_REFERENCE_LENGTH || !ascii::is_alnum(reference.front()))
        return false;
    return std::all_of(reference.begin() + 1, reference.end(),
        [](char c) { return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

} // namespace file_selection_broker
