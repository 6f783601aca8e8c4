// Runs a function on the blocking pool and waits for its result inside a BlockingScope, so an asynchronous
// command body can move file work off the task pool without starving it. The result (or exception) of the
// function comes back as if it had been called directly. When the blocking pool refuses or drops the work
// (the runtime is shutting down), the function runs on the calling thread instead, so it always runs once.
#pragma once

#include "runtime/blocking_scope.h"
#include "runtime/reply_slot.h"
#include "runtime/runtime.h"

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace runtime {

namespace run_blocking_detail {

template <class R>
using Outcome = std::variant<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;

template <class F, class R = std::invoke_result_t<F&>>
Outcome<R> invoke_caught(F& work)
{
    try {
        if constexpr (std::is_void_v<R>) {
            work();
            return Outcome<R>(std::in_place_index<0>);
        } else {
            return Outcome<R>(std::in_place_index<0>, work());
        }
    } catch (...) {
        return Outcome<R>(std::in_place_index<1>, std::current_exception());
    }
}

template <class R>
R unwrap(Outcome<R>&& outcome)
{
    if (outcome.index() == 1)
        std::rethrow_exception(std::get<1>(outcome));
    if constexpr (!std::is_void_v<R>)
        return std::move(std::get<0>(outcome));
}

} // namespace run_blocking_detail

template <class F>
auto run_blocking(Runtime& runtime, F&& work, OnShutdown on_shutdown = OnShutdown::Block) -> std::invoke_result_t<F&>
{
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<Result>, "run_blocking hands back values, not references");
    auto [sender, receiver] = make_reply_slot<run_blocking_detail::Outcome<Result>>();
    // Safe: this frame waits below until the task has run or has been dropped, so `work` outlives every use.
    runtime.spawn_blocking(
        [&work, sender = std::move(sender)]() mutable { sender.send(run_blocking_detail::invoke_caught(work)); },
        on_shutdown);
    auto outcome = receiver.wait();
    if (outcome)
        return run_blocking_detail::unwrap<Result>(std::move(*outcome));
    BlockingScope waiting;
    return run_blocking_detail::unwrap<Result>(run_blocking_detail::invoke_caught(work));
}

} // namespace runtime
