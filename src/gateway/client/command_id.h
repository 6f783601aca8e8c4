// Command identifiers: "cmd_" + prefix + "_" + Unix milliseconds + "_" + the process-wide sequence number.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace gateway_client {

// The one sequence counter behind every command identifier of the process, whatever its prefix. It starts at 0
// and is advanced by one atomic fetch-and-add before each use, so the first identifier carries 1. Command bodies
// that make an identifier themselves advance this same counter.
extern std::atomic<std::uint64_t> NEXT_GATEWAY_COMMAND_ID;

// Prefix of the MCP editable-configuration query, by which its reply is routed to its waiter.
inline constexpr std::string_view MCP_EDITABLE_COMMAND_PREFIX = "desktop_mcp_editable";

// Whole milliseconds since 1970-01-01 00:00:00 UTC; 0 for a time before 1970, saturating at the largest uint64.
[[nodiscard]] std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

// "cmd_" + prefix + "_" + unix_ms + "_" + sequence, numbers in plain decimal.
[[nodiscard]] std::string format_gateway_command_id(std::string_view prefix, std::uint64_t unix_ms,
                                                    std::uint64_t sequence);

// Takes the next sequence number, then reads the system clock, and formats the identifier. Any thread; never fails.
// Identifiers are unique within the process through the sequence number alone; the time part can repeat or step
// back with the system clock.
[[nodiscard]] std::string next_gateway_command_id(std::string_view prefix);

// next_gateway_command_id(MCP_EDITABLE_COMMAND_PREFIX).
[[nodiscard]] std::string next_mcp_editable_command_id();

} // namespace gateway_client
