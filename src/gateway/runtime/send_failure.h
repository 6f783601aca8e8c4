// The structured failure of a turn send or an identity commit, as the interface sees it: a dotted machine code, a
// message for people and whether the caller may try again (for a turn send, a retryable failure also replaces the
// Gateway child). Also the fixed codes and messages of the waiter's own failures. A plain value; any thread.
#pragma once

#include "support/json.h"

#include <string>
#include <string_view>

namespace gateway_runtime::send_acceptance {

inline constexpr std::string_view SEND_CODE_PREFIX = "runtime-gateway.send.";
inline constexpr std::string_view IDENTITY_CODE_PREFIX = "runtime-gateway.identity.";

inline constexpr std::string_view SEND_CHANNEL_CLOSED_CODE = "runtime-gateway.send.channel_closed";
inline constexpr std::string_view SEND_CHANNEL_CLOSED_MESSAGE =
    "Runtime Gateway acceptance channel closed before confirmation.";
inline constexpr std::string_view SEND_ACCEPTANCE_TIMEOUT_CODE = "runtime-gateway.send.acceptance_timeout";
inline constexpr std::string_view SEND_ACCEPTANCE_TIMEOUT_MESSAGE =
    "Runtime Gateway did not durably accept the turn before the deadline; process health is not known to be "
    "failed, so the turn was not replayed.";
inline constexpr std::string_view SUPERSEDED_CODE = "runtime-gateway.send.superseded";
inline constexpr std::string_view SUPERSEDED_MESSAGE = "A newer acceptance waiter replaced the previous command waiter.";
inline constexpr std::string_view PROCESS_RESTARTING_CODE = "runtime-gateway.send.process_restarting";
inline constexpr std::string_view PROCESS_RESTARTING_MESSAGE = "Runtime Gateway process stopped before accepting the turn.";
inline constexpr std::string_view COMMAND_FAILED_CODE = "runtime-gateway.send.command_failed";
inline constexpr std::string_view COMMAND_FAILED_MESSAGE = "Runtime Gateway rejected the send command.";
inline constexpr std::string_view IDENTITY_CHANNEL_CLOSED_CODE = "runtime-gateway.identity.channel_closed";
inline constexpr std::string_view IDENTITY_CHANNEL_CLOSED_MESSAGE =
    "Runtime Gateway identity confirmation channel closed before the matching result.";
inline constexpr std::string_view IDENTITY_ACCEPTANCE_TIMEOUT_CODE = "runtime-gateway.identity.acceptance_timeout";
inline constexpr std::string_view IDENTITY_ACCEPTANCE_TIMEOUT_MESSAGE =
    "Runtime Gateway did not commit the identity snapshot before the deadline.";

struct GatewaySendFailure {
    // `retryable` false.
    [[nodiscard]] static GatewaySendFailure terminal(std::string_view code, std::string message);
    // `retryable` true. (Named apart from the member, which has the interface's name.)
    [[nodiscard]] static GatewaySendFailure retryable_failure(std::string_view code, std::string message);

    // Exactly the keys code, message and retryable, in that order.
    [[nodiscard]] OrderedJson to_json() const;

    friend bool operator==(GatewaySendFailure const&, GatewaySendFailure const&) = default;

    std::string code = {};
    std::string message = {};
    bool retryable = false;
};

// A failure whose code begins "runtime-gateway.send." comes back under "runtime-gateway.identity." with the same
// reason, message and flag; any other failure comes back unchanged.
[[nodiscard]] GatewaySendFailure as_identity_control_failure(GatewaySendFailure failure);

} // namespace gateway_runtime::send_acceptance
