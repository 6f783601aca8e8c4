// The waiters of Gateway replies by identifier, as the control requests and the connector verifications keep them:
// a waiter is registered before its frame is queued, and either the router's delivery or the waiter's own way out
// takes it out again, whichever comes first. The lock is held for one insertion or removal, never across a wait.
#pragma once

#include "runtime/reply_slot.h"
#include "support/poisonable_mutex.h"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace template_package_broker {

template <class Outcome>
using WaiterRegistry = PoisonableMutex<std::unordered_map<std::string, runtime::ReplySender<Outcome>>>;

// Removes the waiter of `id` and gives its sender to the caller; nothing when there is none or the registry is
// poisoned.
template <class Outcome>
std::optional<runtime::ReplySender<Outcome>> take_waiter(WaiterRegistry<Outcome>& registry, std::string const& id)
{
    auto taken = registry.with_locked([&](auto& waiters) -> std::optional<runtime::ReplySender<Outcome>> {
        auto const found = waiters.find(id);
        if (found == waiters.end())
            return std::nullopt;
        auto sender = std::move(found->second);
        waiters.erase(found);
        return sender;
    });
    if (!taken)
        return std::nullopt;
    return std::move(*taken);
}

// Hands `outcome` to the waiter of `id`; an outcome nobody waits for (timed out, dropped, never ours) is dropped.
template <class Outcome>
void deliver_to_waiter(WaiterRegistry<Outcome>& registry, std::string const& id, Outcome outcome)
{
    // The sender is used after the lock is released: the waiter may wake at once.
    if (auto sender = take_waiter(registry, id))
        (void)sender->send(std::move(outcome));
}

// Ends every wait as closed (its sender dropped), as when the peer that would reply is gone; nothing when the
// registry is poisoned.
template <class Outcome>
void close_all_waiters(WaiterRegistry<Outcome>& registry)
{
    // The senders go after the lock is released: the waiters may wake at once.
    auto const taken = registry.with_locked([](auto& waiters) { return std::exchange(waiters, {}); });
}

// How many wait now (0 when the registry is poisoned).
template <class Outcome>
std::size_t waiter_count(WaiterRegistry<Outcome>& registry)
{
    return registry.with_locked([](auto& waiters) { return waiters.size(); }).value_or(0);
}

} // namespace template_package_broker
