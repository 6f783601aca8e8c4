// Acceptance waiters of turn sends and identity commits: the Gateway must have taken the frame over, not merely
// had it queued. A waiter is registered under its command identifier before the frame is queued; the stdout router
// offers every frame it reads (resolve_send_acceptance_frame), and the end of a run fails every waiter.
// Thread-safe: command tasks register and wait, the router resolves, the supervisor fails all. The registry lock is
// held only for one map change; outcomes are sent after it is released (except the superseded notice), and a
// one-shot send never blocks.
#pragma once

#include "gateway/runtime/send_failure.h"
#include "runtime/reply_slot.h"
#include "support/json.h"

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime::send_acceptance {

// Acceptance (no value) or a rejection or failure.
using AcceptanceOutcome = std::expected<void, GatewaySendFailure>;
using AcceptanceReceiver = runtime::ReplyReceiver<AcceptanceOutcome>;

class GatewaySendAcceptanceRegistry {
public:
    GatewaySendAcceptanceRegistry() = default;
    GatewaySendAcceptanceRegistry(GatewaySendAcceptanceRegistry const&) = delete;
    GatewaySendAcceptanceRegistry& operator=(GatewaySendAcceptanceRegistry const&) = delete;

    // A waiter already registered under the identifier fails with the retryable "superseded".
    [[nodiscard]] AcceptanceReceiver register_waiter(std::string_view command_id);
    // Whether a waiter was found; the outcome is dropped when none was (or its receiver is gone).
    bool resolve(std::string_view command_id, AcceptanceOutcome outcome);
    // Drops the waiter, whose receiver then sees its channel closed.
    void cancel(std::string_view command_id);
    // Every waiter gets its own copy of the failure; the registry is left empty.
    void fail_all(GatewaySendFailure const& failure);

private:
    using Sender = runtime::ReplySender<AcceptanceOutcome>;
    std::mutex m_mutex;
    std::map<std::string, Sender, std::less<>> m_waiters;
};

// Resolves the waiter of the frame's `commandId` when the frame accepts ("result" with `payload.ok` true, or event
// "session.status" with data status "accepted") or rejects ("result" not ok, or "error") it. Whether a waiter was
// resolved. Rejections are never retryable, whatever the Gateway says.
bool resolve_send_acceptance_frame(GatewaySendAcceptanceRegistry& registry, Json const& frame);

// How a wait ended.
struct AcceptanceWait {
    enum class Kind { Accepted, Failed, Closed, TimedOut };
    Kind kind = Kind::TimedOut;
    std::optional<GatewaySendFailure> failure = std::nullopt; // for Failed
};

// Waits inside a BlockingScope for at most `timeout`; the receiver is used up.
[[nodiscard]] AcceptanceWait wait_for_send_acceptance(AcceptanceReceiver receiver,
                                                      std::chrono::steady_clock::duration timeout);

} // namespace gateway_runtime::send_acceptance
