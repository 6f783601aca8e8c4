#include "template_package_broker/package/package_limits.h"

#include "support/json.h"
#include "template_package_broker/foundation/package_errors.h"

#include <limits>

namespace template_package_broker::package::limits {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    auto const max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

std::string capacity_error(std::string_view code, std::string_view path, std::uint64_t actual, std::uint64_t limit,
    bool actual_is_lower_bound, bool declared)
{
    // Json keeps its keys sorted, which is the order the details promise. Paths are valid UTF-8 by the time they
    // get here; a broken one is replaced rather than failing the error itself.
    Json details { { "actual", actual }, { "actualIsLowerBound", actual_is_lower_bound }, { "declared", declared },
        { "limit", limit }, { "path", std::string(path) } };
    std::string text(code);
    text.push_back(':');
    text += details.dump(-1, ' ', false, Json::error_handler_t::replace);
    return text;
}

std::expected<void, std::string> account_extracted_chunk(std::string_view path, std::uint64_t chunk,
    std::uint64_t& file_bytes, std::uint64_t& total_bytes, PackageLimits const& limits)
{
    auto const file = saturating_add(file_bytes, chunk);
    auto const total = saturating_add(total_bytes, chunk);
    if (file > limits.max_file_bytes)
        return std::unexpected(capacity_error(FILE_TOO_LARGE, path, file, limits.max_file_bytes, true, false));
    if (total > limits.max_extracted_bytes)
        return std::unexpected(capacity_error(TOTAL_SIZE_EXCEEDED, path, total, limits.max_extracted_bytes, true, false));
    file_bytes = file;
    total_bytes = total;
    return {};
}

} // namespace template_package_broker::package::limits
