#include "app/context/system_random.h"

#include "support/str_cat.h"
#include "support/system_error.h"

#include <array>
#include <cerrno>
#include <sys/random.h>

namespace app_context {

std::expected<std::uint64_t, std::string> system_random_u64()
{
    std::array<std::uint8_t, 8> bytes {};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t const got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(SystemError { .call = "getrandom", .error_number = errno }.message());
        }
        filled += static_cast<std::size_t>(got);
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

} // namespace app_context
