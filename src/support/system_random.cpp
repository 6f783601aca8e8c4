#include "support/system_random.h"

#include <array>
#include <cerrno>
#include <sys/random.h>

namespace system_random {

std::expected<void, SystemError> fill_random_bytes(std::span<std::uint8_t> bytes)
{
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t const got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(SystemError { .call = "getrandom", .error_number = errno });
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<std::uint64_t, SystemError> random_u64()
{
    std::array<std::uint8_t, 8> bytes {};
    auto filled = fill_random_bytes(bytes);
    if (!filled)
        return std::unexpected(std::move(filled.error()));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

} // namespace system_random
