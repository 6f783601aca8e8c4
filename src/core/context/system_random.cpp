#include "core/context/system_random.h"

#include "support/system_random.h"

namespace app_context {

std::expected<std::uint64_t, std::string> system_random_u64()
{
    auto value = system_random::random_u64();
    if (!value)
        return std::unexpected(value.error().message());
    return *value;
}

} // namespace app_context
