// How a click on a task notification finds its way back: the activator's class identifier derived from the
// application user model id (the application identifier), and the launch argument that carries the notice id.
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace notifications::windows_activation_contract {

inline constexpr std::string_view GUID_DERIVATION_PREFIX = "Kelvo.TaskNotificationActivator.v1:";
inline constexpr std::string_view LAUNCH_ARGUMENT_PREFIX = "kelvo-task:";
inline constexpr std::string_view TOAST_ACTIVATION_SWITCH = "--kelvo-toast-activation";

// The 16 bytes in text order: the first 16 bytes of SHA-256(prefix + AUMID) with the version field set to 8
// and the RFC 4122 variant bits.
using ActivatorGuid = std::array<std::uint8_t, 16>;

[[nodiscard]] ActivatorGuid activator_guid(std::string_view aumid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hex.
[[nodiscard]] std::string activator_guid_text(ActivatorGuid const& guid);

// The notice id after "kelvo-task:" (case-sensitive, at least one character) when the actual AUMID equals the
// expected one byte for byte; nothing otherwise.
[[nodiscard]] std::optional<std::string> activation_event_id(std::string_view expected_aumid,
                                                             std::string_view actual_aumid,
                                                             std::string_view arguments);

} // namespace notifications::windows_activation_contract
