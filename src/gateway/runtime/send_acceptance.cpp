/*
 * Lets the sender of a command wait until the Gateway accepts or refuses it, matched by command
 * id. A caller registers a waiter, sends the command and then calls wait_for_send_acceptance;
 * registration must come first, because a reply that finds no waiter is not kept.
 * resolve_send_acceptance_frame turns a deciding frame into an outcome, and the registry removes
 * the waiter as it delivers, so the first such frame settles the wait.
 */
#include "gateway/runtime/send_acceptance.h"

#include "gateway/runtime/frame_accessors.h"

#include <utility>
#include <vector>

namespace gateway_runtime::send_acceptance {

AcceptanceReceiver GatewaySendAcceptanceRegistry::register_waiter(std::string_view command_id)
{
    auto [sender, receiver] = runtime::make_reply_slot<AcceptanceOutcome>();
    std::lock_guard lock(m_mutex);
    // try_emplace leaves its argument unmoved when the id is already present, so the sender is
    // still whole for the replacement below.
    auto [entry, inserted] = m_waiters.try_emplace(std::string(command_id), std::move(sender));
    if (!inserted) {
        // NB: Sent under the lock, so the old waiter learns why before anyone can see the new one.
        (void)entry->second.send(std::unexpected(
            GatewaySendFailure::retryable_failure(SUPERSEDED_CODE, std::string(SUPERSEDED_MESSAGE))));
        entry->second = std::move(sender);
    }
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
}

// True means that a waiter was registered, not that it took the outcome. The entry is taken out
// under the lock, so two threads resolving one id can't both deliver, and the send happens after
// unlocking.
bool GatewaySendAcceptanceRegistry::resolve(std::string_view command_id, AcceptanceOutcome outcome)
{
    decltype(m_waiters)::node_type waiter;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_waiters.find(command_id);
        if (found == m_waiters.end())
            return false;
        waiter = m_waiters.extract(found);
    }
    (void)waiter.mapped().send(std::move(outcome)); // a waiter that went away refuses it
    return true;
}

void GatewaySendAcceptanceRegistry::cancel(std::string_view command_id)
{
    // Declared before the lock so that the removed sender is destroyed after the mutex is
    // released.
    decltype(m_waiters)::node_type waiter;
    std::lock_guard lock(m_mutex);
    auto found = m_waiters.find(command_id);
    if (found != m_waiters.end())
        waiter = m_waiters.extract(found);
}

void GatewaySendAcceptanceRegistry::fail_all(GatewaySendFailure const& failure)
{
    decltype(m_waiters) all;
    {
        std::lock_guard lock(m_mutex);
        // The swap empties the registry in one step and lets the sends run unlocked; a waiter
        // registered afterwards is not failed by this call.
        all.swap(m_waiters);
    }
    for (auto& [id, sender] : all)
        (void)sender.send(std::unexpected(failure));
}

// Code and message fall back separately: an error with just the code "busy" keeps it and gets the
// default message. The failure is terminal, unlike the retryable ones for a superseded waiter or a
// stopped process.
static GatewaySendFailure rejection(Json const* error)
{
    return GatewaySendFailure::terminal(string_member(error, "code").value_or(std::string(COMMAND_FAILED_CODE)),
                                        string_member(error, "message").value_or(std::string(COMMAND_FAILED_MESSAGE)));
}

// Strict on purpose of the type: the number 1 or the string "true" does not count as acceptance.
static bool is_true(Json const* value) { return value && value->is_boolean() && value->get<bool>(); }

bool resolve_send_acceptance_frame(GatewaySendAcceptanceRegistry& registry, Json const& frame)
{
    auto const* command_id = find_member(&frame, "commandId");
    if (!command_id || !command_id->is_string() || command_id->get_ref<std::string const&>().empty())
        return false;
    auto const* type = find_member(&frame, "type");
    if (!type || !type->is_string())
        return false;
    std::string const& id = command_id->get_ref<std::string const&>();
    std::string const& kind = type->get_ref<std::string const&>();
    auto const* payload = find_member(&frame, "payload");

    if (kind == "result") {
        // A result without a payload or without "ok" is treated as a rejection with the default
        // code and message.
        if (is_true(find_member(payload, "ok")))
            return registry.resolve(id, {});
        return registry.resolve(id, std::unexpected(rejection(find_member(payload, "error"))));
    }
    if (kind == "event") {
        // An accepted status settles the wait before the command's result arrives; that later
        // result then finds no waiter and returns false.
        if (string_member(payload, "name") != "session.status" ||
            string_member(find_member(payload, "data"), "status") != "accepted")
            return false;
        return registry.resolve(id, {});
    }
    // Here the error object sits at the top level of the frame, not inside the payload as in a
    // result.
    if (kind == "error")
        return registry.resolve(id, std::unexpected(rejection(find_member(&frame, "error"))));
    return false;
}

// A timeout leaves the registry entry in place, so the caller has to cancel the id if no reply
// should find it later.
AcceptanceWait wait_for_send_acceptance(AcceptanceReceiver receiver, std::chrono::steady_clock::duration timeout)
{
    auto outcome = receiver.wait_for(timeout);
    if (!outcome) {
        switch (outcome.error()) {
        case runtime::SlotError::Closed:
            return AcceptanceWait{.kind = AcceptanceWait::Kind::Closed, .failure = std::nullopt};
        case runtime::SlotError::TimedOut:
            return AcceptanceWait{.kind = AcceptanceWait::Kind::TimedOut, .failure = std::nullopt};
        }
        // Both slot errors return above; a new enumerator needs its own case, since reaching this
        // point is undefined behaviour.
        std::unreachable();
    }
    // The outer value says that an outcome arrived, the inner one whether it was an acceptance.
    if (*outcome)
        return AcceptanceWait{.kind = AcceptanceWait::Kind::Accepted, .failure = std::nullopt};
    return AcceptanceWait{.kind = AcceptanceWait::Kind::Failed, .failure = std::move(outcome->error())};
}

} // namespace gateway_runtime::send_acceptance
