// After a request to the identity or usage service fails in transport, a record of what its host resolved to:
// at most one snapshot per 30 seconds in the whole process, run detached, each writing exactly one network
// record ("auth.network.dns_snapshot" or "auth.network.dns_snapshot_failed") with the failed request's
// execution identifier. Nothing here fails or waits for its caller. Any thread.
#pragma once

#include "net/url.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace auth_corvenath {

// Unix seconds at which the last snapshot started; 0 until the first.
extern std::atomic<std::uint64_t> CORVENATH_LAST_DNS_SNAPSHOT_SECS;

inline constexpr std::uint64_t DNS_SNAPSHOT_INTERVAL_SECS = 30;
inline constexpr std::chrono::milliseconds DNS_SNAPSHOT_RESOLVE_LIMIT{2000};

// Starts a snapshot of the endpoint's host when the rate limit allows, and returns at once.
void schedule_corvenath_dns_snapshot(net::Url const& endpoint, std::string_view request_execution_id);

// The rate limit alone: true for the one caller that may start a snapshot at `now_secs`.
[[nodiscard]] bool claim_dns_snapshot_window(std::atomic<std::uint64_t>& last_secs, std::uint64_t now_secs);

// The snapshot task's body on the calling thread: resolves within `limit` and writes its one record.
void run_corvenath_dns_snapshot(std::string host, std::uint16_t port, std::string request_execution_id,
                                std::chrono::milliseconds limit = DNS_SNAPSHOT_RESOLVE_LIMIT);

// Waits until every started snapshot has written its record, or the limit passes; true when none is left.
// For short-lived programs that should not exit before their diagnostics are written.
[[nodiscard]] bool wait_for_corvenath_dns_snapshots(std::chrono::milliseconds limit);

} // namespace auth_corvenath
