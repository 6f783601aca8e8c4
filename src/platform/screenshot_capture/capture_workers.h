// Capture work on the blocking pool: start a worker, await it later. A worker that throws or is dropped (the
// runtime shutting down) answers "<what> worker failed: <reason>", so a caller sees one kind of error either way.
#pragma once

#include "runtime/reply_slot.h"
#include "runtime/runtime.h"
#include "support/str_cat.h"

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace screenshot_capture {

template <class T>
using Outcome = std::expected<T, std::string>;

template <class T>
class PendingWorker {
public:
    PendingWorker(runtime::ReplyReceiver<Outcome<T>> receiver, std::string failure_prefix)
        : m_receiver(std::move(receiver)), m_failure_prefix(std::move(failure_prefix))
    {
    }

    [[nodiscard]] Outcome<T> await()
    {
        auto outcome = m_receiver.wait();
        if (!outcome)
            return std::unexpected(str_cat(m_failure_prefix, "the worker was cancelled"));
        return std::move(*outcome);
    }

private:
    runtime::ReplyReceiver<Outcome<T>> m_receiver;
    std::string m_failure_prefix;
};

// `failure_prefix` is the whole lead of the worker-failure text, e.g. "Screenshot worker failed: ".
template <class F, class T = typename std::invoke_result_t<F&>::value_type>
[[nodiscard]] PendingWorker<T> start_worker(runtime::Runtime& runtime, std::string failure_prefix, F work)
{
    auto [sender, receiver] = runtime::make_reply_slot<Outcome<T>>();
    runtime.spawn_blocking([work = std::move(work), sender = std::move(sender), prefix = failure_prefix]() mutable {
        try {
            sender.send(work());
        } catch (std::exception const& error) {
            sender.send(std::unexpected(str_cat(prefix, error.what())));
        } catch (...) {
            sender.send(std::unexpected(str_cat(prefix, "unknown failure")));
        }
    });
    return PendingWorker<T>(std::move(receiver), std::move(failure_prefix));
}

template <class F>
[[nodiscard]] auto run_worker(runtime::Runtime& runtime, std::string failure_prefix, F work)
{
    return start_worker(runtime, std::move(failure_prefix), std::move(work)).await();
}

} // namespace screenshot_capture
