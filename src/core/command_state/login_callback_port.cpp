#include "core/command_state/login_callback_port.h"

namespace command_state {

LoginCallbackPort& login_callback_port_state()
{
    // NB: Never destroyed: a sign-in running on a pool thread may still reach it while the process exits.
    static auto& LOGIN_CALLBACK_PORT = *new LoginCallbackPort;
    return LOGIN_CALLBACK_PORT;
}

std::optional<std::uint16_t> remembered_login_callback_port()
{
    auto port = login_callback_port_state().with_locked([](auto const& remembered) { return remembered; });
    return port.value_or(std::nullopt);
}

void remember_login_callback_port(std::uint16_t port)
{
    auto stored = login_callback_port_state().with_locked([port](auto& remembered) { remembered = port; });
    (void)stored; // with a broken lock the port is simply not remembered
}

} // namespace command_state
