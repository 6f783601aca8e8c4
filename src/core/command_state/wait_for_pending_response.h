// The waiting protocol that every command body answered by the Gateway follows:
//   1. leave a reply slot in the family's registry under the command identifier (a broken lock fails at once,
//      before anything is queued),
//   2. queue the Gateway frame through `dispatch` (on failure: drop the entry, fail with the dispatch text),
//   3. wait for the reply for at most `timeout`, counted from the moment the frame was queued,
//   4. drop the entry, whatever ended the wait.
// A closed slot becomes the family's channel-closed failure, the time-out its time-out failure; a reply is
// answered as the reader made it. Runs on the caller's thread and waits inside a BlockingScope, so call it from a
// task-pool task, never from the main thread.
#pragma once

#include "core/command_state/pending_responses.h"
#include "core/command_state/reply_warnings.h"
#include "core/command_state/response_families.h"
#include "core/command_state/session_query_failure.h"
#include "runtime/reply_slot.h"
#include "support/json.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace command_state {

namespace wait_detail {

// How a registry's reply becomes the waiter's answer, and the type the waiter fails with.
template <class Reply>
struct ReplyTraits;

template <class Value, class Failure>
struct ReplyTraits<std::expected<Value, Failure>> {
    using WaitValue = Value;
    using WaitFailure = Failure;
    static std::expected<Value, Failure> answer(std::expected<Value, Failure>&& reply) { return std::move(reply); }
};

template <>
struct ReplyTraits<Json> {
    using WaitValue = Json;
    using WaitFailure = std::string;
    static std::expected<Json, std::string> answer(Json&& reply) { return std::move(reply); }
};

inline std::string make_failure(FailureText text, std::type_identity<std::string>)
{
    return std::string(text.message);
}

inline SessionQueryFailure make_failure(FailureText text, std::type_identity<SessionQueryFailure>)
{
    return SessionQueryFailure(text.code, text.message, true);
}

inline std::string make_dispatch_failure(ResponseFamily const&, std::string text, std::type_identity<std::string>)
{
    return text;
}

inline SessionQueryFailure make_dispatch_failure(ResponseFamily const& family, std::string text,
                                                 std::type_identity<SessionQueryFailure>)
{
    return SessionQueryFailure(family.dispatch_failed_code, std::move(text), true);
}

// Drops the waiter's entry on every way out of the wait.
template <class Reply>
class EntryRemoval {
public:
    EntryRemoval(PendingResponses<Reply>& registry, std::string_view command_id)
        : m_registry(registry), m_command_id(command_id)
    {
    }
    EntryRemoval(EntryRemoval const&) = delete;
    EntryRemoval& operator=(EntryRemoval const&) = delete;
    ~EntryRemoval() { m_registry.remove(m_command_id); }

private:
    PendingResponses<Reply>& m_registry;
    std::string_view m_command_id;
};

} // namespace wait_detail

template <class Reply>
using WaitResult = std::expected<typename wait_detail::ReplyTraits<Reply>::WaitValue,
                                 typename wait_detail::ReplyTraits<Reply>::WaitFailure>;

// `dispatch` queues the frame: a callable returning std::expected<void, std::string>.
template <class Reply, class Dispatch>
[[nodiscard]] WaitResult<Reply> wait_for_pending_response(PendingResponses<Reply>& registry,
                                                          std::string_view command_id, ResponseFamily const& family,
                                                          std::chrono::milliseconds timeout, Dispatch&& dispatch)
{
    using Failure = typename wait_detail::ReplyTraits<Reply>::WaitFailure;
    constexpr std::type_identity<Failure> failure_type;

    auto [sender, receiver] = runtime::make_reply_slot<Reply>();
    if (!registry.insert(command_id, std::move(sender)))
        return std::unexpected(wait_detail::make_failure(family.lock_failure, failure_type));
    wait_detail::EntryRemoval<Reply> removal(registry, command_id);

    std::expected<void, std::string> dispatched = std::forward<Dispatch>(dispatch)();
    if (!dispatched)
        return std::unexpected(wait_detail::make_dispatch_failure(family, std::move(dispatched.error()), failure_type));

    auto reply = receiver.wait_for(timeout);
    if (reply)
        return wait_detail::ReplyTraits<Reply>::answer(std::move(*reply));
    switch (reply.error()) {
    case runtime::SlotError::Closed:
        return std::unexpected(wait_detail::make_failure(family.channel_closed, failure_type));
    case runtime::SlotError::TimedOut:
        warn_reply_abandoned(command_id, family.name, timeout);
        return std::unexpected(wait_detail::make_failure(family.timed_out, failure_type));
    }
    std::unreachable();
}

} // namespace command_state
