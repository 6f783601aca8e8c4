// Cooperative cancellation of long file work without passing a token through every call. A `Cancellation` is put
// into the calling thread's slot for the length of a piece of work (`scope`); the cancellable operations below
// consult the slot of the thread they run on, and behave as plain file operations outside a scope.
//
// Tokens: copies share one state (running, cancelled or finished) and one wake-up notification; cancel() and
// finish() are compare-and-swaps, so of a concurrent cancel and finish exactly one takes effect, and only the
// cancel that took effect wakes the waiters. Any thread may cancel; the slot is per thread, so work handed to
// another thread sees the token only inside that thread's own scope. Scopes nest and restore what was there.
//
// Failures: a cancellation is always exactly "template.package.cancelled"; every open, read, write, stat or
// permission failure of the file operations is "template.package.stage_failed" (the system error is not kept);
// a receive without a message is "template.package.connector_verifier_unavailable". A failed copy leaves its
// partly written destination for the caller to remove.
#pragma once

#include "runtime/reply_slot.h"
#include "runtime/runtime.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace template_package_broker::foundation::execution_cancel {

// The copy and read chunk; a cancelled scope stops within one chunk.
inline constexpr std::size_t CHUNK_BYTES = 65'536;
// How long a wait on a reply lasts before it looks at the token again.
inline constexpr std::chrono::milliseconds WAIT_SLICE { 10 };

class Cancellation {
public:
    Cancellation(); // running

    // Running becomes cancelled, and every waiter of the notification is woken; otherwise nothing happens.
    void cancel() const;
    // "template.package.cancelled" once cancelled; fine while running or finished.
    [[nodiscard]] std::expected<void, std::string> check() const;
    // Running becomes finished; fine when already finished; "template.package.cancelled" when cancelled first.
    [[nodiscard]] std::expected<void, std::string> finish() const;

    [[nodiscard]] bool is_cancelled() const;

    // Wake-ups sent so far (at most one). A waiter notes this before it looks at the state, so a cancel between the
    // two is still seen.
    [[nodiscard]] std::uint64_t wake_ups() const;
    // Waits until more than `seen` wake-ups were sent (true) or the time-out passes (false).
    [[nodiscard]] bool wait_for_wake_up(std::uint64_t seen, std::chrono::steady_clock::duration timeout) const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// "template.package.cancelled" when this thread's token is cancelled; fine without a token.
[[nodiscard]] std::expected<void, std::string> check();
// Finishes this thread's token (see Cancellation::finish); fine without a token.
[[nodiscard]] std::expected<void, std::string> finish();
// A copy of this thread's token, or nothing outside a scope.
[[nodiscard]] std::optional<Cancellation> current();

namespace detail {

// Puts a token into this thread's slot and puts back what was there when it goes, also while unwinding.
class InstalledToken {
public:
    explicit InstalledToken(Cancellation token);
    ~InstalledToken();
    InstalledToken(InstalledToken const&) = delete;
    InstalledToken& operator=(InstalledToken const&) = delete;

private:
    std::optional<Cancellation> m_previous;
};

template <class R>
inline constexpr bool is_text_result = false;
template <class T>
inline constexpr bool is_text_result<std::expected<T, std::string>> = true;

template <class R>
R cancelled_result()
{
    return R(std::unexpect, std::string(CANCELLED));
}

} // namespace detail

// Runs the body with the token in this thread's slot. A token cancelled before the body runs, or before its
// result is finished, gives "template.package.cancelled" (the body's value or error is dropped); a body error
// comes back unchanged; otherwise the token is finished and the value returned, and no later cancel can turn it.
template <class Body>
[[nodiscard]] std::invoke_result_t<Body&> scope(Cancellation const& token, Body&& body)
{
    using Result = std::invoke_result_t<Body&>;
    static_assert(detail::is_text_result<Result>, "a scoped body returns std::expected<T, std::string>");
    detail::InstalledToken installed(token);
    if (!check())
        return detail::cancelled_result<Result>();
    Result result = body();
    if (!check())
        return detail::cancelled_result<Result>();
    if (!result)
        return result;
    if (!finish())
        return detail::cancelled_result<Result>();
    return result;
}

// Starts the body on a blocking worker of the runtime, inside scope(token, body), and hands back the receiving end
// of its result. A body that throws is answered "template.package.stage_failed"; a body the runtime drops at
// shutdown closes the slot.
template <class Body>
[[nodiscard]] runtime::ReplyReceiver<std::invoke_result_t<Body&>> run_worker(runtime::Runtime& runtime,
    Cancellation token, Body body, runtime::OnShutdown on_shutdown = runtime::OnShutdown::Skip)
{
    using Result = std::invoke_result_t<Body&>;
    auto [sender, receiver] = runtime::make_reply_slot<Result>();
    runtime.spawn_blocking(
        [token = std::move(token), body = std::move(body), sender = std::move(sender)]() mutable {
            // NB: The edge of a worker thread: an exception from the body becomes its error answer.
            try {
                (void)sender.send(scope(token, body));
            } catch (...) {
                (void)sender.send(Result(std::unexpect, std::string(STAGE_FAILED)));
            }
        },
        on_shutdown);
    return std::move(receiver);
}

// Waits for a body's result, stopping early with "template.package.cancelled" when this thread's token is
// cancelled (seen within one WAIT_SLICE; a cancel and a result at the same look give the cancel). A body that
// ends without a result (its sender dropped) gives `closed`, "template.package.stage_failed" unless the caller
// names another. Without a token it waits for the result alone. Blocks: call it from a worker, never from the
// main thread.
template <class T>
[[nodiscard]] std::expected<T, std::string> wait(
    runtime::ReplyReceiver<std::expected<T, std::string>>& body, std::string_view closed = STAGE_FAILED)
{
    auto const token = current();
    if (!token) {
        auto outcome = body.wait();
        if (!outcome)
            return std::unexpected(std::string(closed));
        return std::move(*outcome);
    }
    std::uint64_t const seen = token->wake_ups();
    if (token->is_cancelled())
        return std::unexpected(std::string(CANCELLED));
    for (;;) {
        auto outcome = body.wait_for(WAIT_SLICE);
        if (token->wake_ups() > seen || token->is_cancelled())
            return std::unexpected(std::string(CANCELLED));
        if (outcome)
            return std::move(*outcome);
        if (outcome.error() == runtime::SlotError::Closed)
            return std::unexpected(std::string(closed));
    }
}

// One message within `limit`, or "template.package.connector_verifier_unavailable" after the limit or once the
// sender is gone. Inside a scope it looks at the token at least every WAIT_SLICE: a cancel ends the wait with
// "template.package.cancelled", and a message that arrives after the cancel is dropped.
template <class T>
[[nodiscard]] std::expected<T, std::string> receive(
    runtime::ReplyReceiver<T>& receiver, std::chrono::steady_clock::duration limit)
{
    auto const unavailable = [] { return std::unexpected(std::string(CONNECTOR_VERIFIER_UNAVAILABLE)); };
    auto const token = current();
    if (!token) {
        auto message = receiver.wait_for(limit);
        if (!message)
            return unavailable();
        return std::move(*message);
    }
    auto const start = std::chrono::steady_clock::now();
    if (token->is_cancelled())
        return std::unexpected(std::string(CANCELLED));
    for (;;) {
        auto const elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed > limit)
            return unavailable();
        auto const slice = std::min<std::chrono::steady_clock::duration>(limit - elapsed, WAIT_SLICE);
        auto message = receiver.wait_for(slice);
        if (token->is_cancelled())
            return std::unexpected(std::string(CANCELLED));
        if (message)
            return std::move(*message);
        if (message.error() == runtime::SlotError::Closed)
            return unavailable();
    }
}

// Where copy_io writes: true when all the bytes were taken.
using ByteSink = std::function<bool(std::string_view bytes)>;

// Copies the open descriptor to the end into the sink, in CHUNK_BYTES pieces, checking the token before and after
// every read. Interrupted reads are retried. Returns the bytes copied.
[[nodiscard]] std::expected<std::uint64_t, std::string> copy_io(int reader, ByteSink const& writer);

// Copies a regular file's contents and permission bits to `destination` (created, or truncated when it is a
// regular file; a link, FIFO or device there is refused without waiting). Returns the bytes copied.
[[nodiscard]] std::expected<std::uint64_t, std::string> copy_file(
    std::filesystem::path const& source, std::filesystem::path const& destination);

// What copy_file_at writes to.
enum class CopyDestination {
    New,      // a new file: anything at the name, a link or a FIFO included, fails the copy
    Replaced, // created, or emptied when a regular file stands there; anything else there is refused
};

// copy_file by name between two folders the caller holds open: the source entry is opened without following a
// link and never waits on a FIFO, the destination is opened as `destination` says. No path is resolved again for
// each file, so a walk copies a file in a few system calls.
[[nodiscard]] std::expected<std::uint64_t, std::string> copy_file_at(int source_folder, std::string const& source_name,
    int destination_folder, std::string const& destination_name, CopyDestination destination);

// The whole file. No size limit: callers check sizes first.
[[nodiscard]] std::expected<std::string, std::string> read_file(std::filesystem::path const& path);

} // namespace template_package_broker::foundation::execution_cancel
