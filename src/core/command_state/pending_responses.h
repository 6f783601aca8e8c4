// A registry of pending responses: command identifier -> the sending end of the reply slot its waiter holds.
// Waiters insert and remove their own entries; the Gateway stdout reader resolves them. Each operation takes the
// registry's lock for one map operation; slots are completed and dropped after the lock is released.
// A broken (poisoned) lock makes insert fail and turns every other operation into a silent no-op.
// Thread-safe.
#pragma once

#include "runtime/reply_slot.h"
#include "support/poisonable_mutex.h"

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace command_state {

template <class Reply>
class PendingResponses {
public:
    using Sender = runtime::ReplySender<Reply>;

    PendingResponses() = default;
    PendingResponses(PendingResponses const&) = delete;
    PendingResponses& operator=(PendingResponses const&) = delete;

    // Stores `sender` under `command_id`. A sender already stored there is dropped, so its waiter sees the slot
    // closed. Fails only when the lock is broken.
    [[nodiscard]] std::expected<void, LockPoisoned> insert(std::string_view command_id, Sender sender)
    {
        auto displaced = m_entries.with_locked([&](Entries& entries) -> std::optional<Sender> {
            auto [entry, inserted] = entries.try_emplace(std::string(command_id), std::move(sender));
            if (inserted)
                return std::nullopt;
            std::optional<Sender> previous(std::move(entry->second));
            entry->second = std::move(sender);
            return previous;
        });
        if (!displaced)
            return std::unexpected(displaced.error());
        return {};
    }

    // Removes the entry and completes its slot. The reply is discarded when there is no entry, the lock is
    // broken or the waiter is gone.
    void resolve(std::string_view command_id, Reply reply)
    {
        auto taken = take(command_id);
        if (!taken.empty())
            taken.mapped().send(std::move(reply)); // a waiter that is gone refuses it; nothing to do then
    }

    // Removes the entry and hands its sender over, for a caller that builds the reply only for a waiter that is
    // there; none when there is no entry or the lock is broken.
    [[nodiscard]] std::optional<Sender> claim(std::string_view command_id)
    {
        auto taken = take(command_id);
        if (taken.empty())
            return std::nullopt;
        return std::move(taken.mapped());
    }

    // Removes the entry, dropping its slot; nothing happens when there is none or the lock is broken.
    void remove(std::string_view command_id) { (void)take(command_id); }

    // Drops every stored slot at once, so every waiter sees its slot closed.
    void close_all()
    {
        auto all = m_entries.with_locked([](Entries& entries) { return std::exchange(entries, Entries{}); });
        (void)all; // the senders are dropped here, after the lock is released
    }

    // False also when the lock is broken.
    [[nodiscard]] bool contains(std::string_view command_id)
    {
        auto found = m_entries.with_locked([&](Entries& entries) { return entries.contains(command_id); });
        return found.value_or(false);
    }

    void poison_for_test() { m_entries.poison_for_test(); }

private:
    using Entries = std::map<std::string, Sender, std::less<>>;

    [[nodiscard]] typename Entries::node_type take(std::string_view command_id)
    {
        auto taken = m_entries.with_locked([&](Entries& entries) {
            auto entry = entries.find(command_id);
            return entry == entries.end() ? typename Entries::node_type{} : entries.extract(entry);
        });
        if (!taken)
            return {};
        return std::move(*taken);
    }

    PoisonableMutex<Entries> m_entries;
};

} // namespace command_state
