#include "gateway/runtime/failure_reason.h"

#include "support/ascii.h"

#include <array>
#include <utility>

namespace gateway_runtime {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> STAGE_REASONS = {{
    {"stage=ready", "Gateway did not become ready."},
    {"stage=version", "Gateway version handshake failed."},
    {"stage=schema", "Gateway schema handshake failed."},
    {"stage=health", "Gateway health handshake failed."},
    {"stage=capability", "Gateway capability handshake failed."},
}};

} // namespace

std::string gateway_public_failure_reason(std::string_view text)
{
    // NB: Only ASCII letters are lowered. Full Unicode lower-casing matches the same texts: the only non-ASCII
    // letters that lower to ASCII ones are the Kelvin sign (to "k", which no rule contains) and the capital I with
    // a dot (to "i" and a combining dot, which no rule can match across, as no rule ends in "i").
    auto const lowered = ascii::to_lower(text);
    auto const contains = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
    if (contains("node") && contains("probe"))
        return "No healthy Node runtime could be started.";
    if (contains("child_cleanup_failed") || contains("cleanup failed"))
        return "The previous Gateway process could not be cleaned up safely.";
    for (auto const& [stage, reason] : STAGE_REASONS) {
        if (contains(stage))
            return std::string(reason);
    }
    return "Gateway runtime exited before it became usable.";
}

bool gateway_child_cleanup_failed(std::string_view text)
{
    return ascii::to_lower(text).find("child_cleanup_failed") != std::string::npos;
}

std::optional<std::chrono::milliseconds> gateway_restart_delay(std::uint32_t counter,
                                                               GatewayRuntimeTimings const& timings)
{
    if (counter == 0 || counter > MAX_RESTART_ATTEMPTS)
        return std::nullopt;
    return timings.restart_delays[counter - 1];
}

} // namespace gateway_runtime
