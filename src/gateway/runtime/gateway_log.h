// The Gateway runtime's log lines: one record each, component "gateway-runtime", with the event that matches the
// level. Synchronous on the caller's thread; a record that cannot be written is dropped. Any thread.
#pragma once

#include <string_view>

namespace gateway_runtime {

inline constexpr std::string_view LOG_COMPONENT = "gateway-runtime";

void log_info(std::string_view message);  // event "gateway.info"
void log_warn(std::string_view message);  // event "gateway.warn"
void log_error(std::string_view message); // event "gateway.error"

} // namespace gateway_runtime
