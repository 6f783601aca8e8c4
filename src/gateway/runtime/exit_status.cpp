#include "gateway/runtime/exit_status.h"

#include "support/str_cat.h"

namespace gateway_runtime {

std::string format_exit_status(std::int32_t code) { return str_cat("exitCode=", code, " signal=unsupported"); }

std::string format_exit_status(platform_process::ExitStatus const& status)
{
    if (status.code)
        return format_exit_status(static_cast<std::int32_t>(*status.code));
    return str_cat("exitCode=none signal=", status.signal.value_or(0));
}

} // namespace gateway_runtime
