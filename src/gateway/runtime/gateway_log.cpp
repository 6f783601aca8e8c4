#include "gateway/runtime/gateway_log.h"

#include "logging/log_writer.h"

namespace gateway_runtime {

void log_info(std::string_view message)
{
    logging::log_with_level(logging::LogLevel::Info, LOG_COMPONENT, "gateway.info", message);
}

void log_warn(std::string_view message)
{
    logging::log_with_level(logging::LogLevel::Warn, LOG_COMPONENT, "gateway.warn", message);
}

void log_error(std::string_view message)
{
    logging::log_with_level(logging::LogLevel::Error, LOG_COMPONENT, "gateway.error", message);
}

} // namespace gateway_runtime
