// The scale a test run gives the commands' fixed waits (see SharedStates::wait_limit), read once at start from an
// environment variable of the program's choosing. Any thread; nothing in the program sets the environment.
#pragma once

#include <expected>
#include <string>

namespace app_run {

// 1 when `variable` is unset or empty, the number when it holds one in (0, 1], else why it does not (the caller
// reports that and keeps 1).
[[nodiscard]] std::expected<double, std::string> wait_scale_from_environment(char const* variable);

} // namespace app_run
