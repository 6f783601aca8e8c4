#include "app/run/wait_scale_environment.h"

#include "support/str_cat.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace app_run {

std::expected<double, std::string> wait_scale_from_environment(char const* variable)
{
    char const* text = std::getenv(variable);
    if (!text || !*text)
        return 1.0;
    std::string_view const value(text);
    double scale = 0;
    auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), scale);
    if (error != std::errc() || end != value.data() + value.size() || !(scale > 0 && scale <= 1))
        return std::unexpected(str_cat(variable, " must be a number in (0, 1]; ignored"));
    return scale;
}

} // namespace app_run
