#include "gateway/client/command_id.h"

#include "support/str_cat.h"


namespace gateway_client {

// NB: Constant-initialised, so it is usable from any static context and never needs a constructor at start-up.
constinit std::atomic<std::uint64_t> NEXT_GATEWAY_COMMAND_ID{0};

std::uint64_t unix_millis(std::chrono::system_clock::time_point time)
{
    auto const since_epoch = time.time_since_epoch();
    if (since_epoch.count() <= 0)
        return 0;
    // Truncation towards zero equals flooring here, since the duration is positive.
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // NB: A positive signed 64-bit count always fits, so saturation can only matter for wider clock types.
    static_assert(sizeof(millis) <= sizeof(std::uint64_t), "wider clock representations need saturation");
    return static_cast<std::uint64_t>(millis);
}

std::string format_gateway_command_id(std::string_view prefix, std::uint64_t unix_ms, std::uint64_t sequence)
{
    return str_cat("cmd_", prefix, "_", unix_ms, "_", sequence);
}

std::string next_gateway_command_id(std::string_view prefix)
{
    // The sequence number is taken before the clock is read.
    std::uint64_t const sequence = NEXT_GATEWAY_COMMAND_ID.fetch_add(1, std::memory_order_seq_cst) + 1;
    std::uint64_t const unix_ms = unix_millis(std::chrono::system_clock::now());
    return format_gateway_command_id(prefix, unix_ms, sequence);
}

std::string next_mcp_editable_command_id()
{
    return next_gateway_command_id(MCP_EDITABLE_COMMAND_PREFIX);
}

} // namespace gateway_client
