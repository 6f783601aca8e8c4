// The port the sign-in callback listener bound last, so later sign-ins in the same process try it first.
// Empty at start, never emptied once set. Thread-safe. A broken lock reads as "no port remembered" and makes
// remembering a port a no-op.
#pragma once

#include "support/poisonable_mutex.h"

#include <cstdint>
#include <optional>

namespace command_state {

using LoginCallbackPort = PoisonableMutex<std::optional<std::uint16_t>>;

LoginCallbackPort& login_callback_port_state();

[[nodiscard]] std::optional<std::uint16_t> remembered_login_callback_port();
void remember_login_callback_port(std::uint16_t port);

} // namespace command_state
