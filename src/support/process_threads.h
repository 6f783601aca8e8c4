// Threads that run beside the program's pools (update workers, reapers of detached children, DNS look-ups, the
// log writer) and that the process still owns: none is detached, and the end of the program asks them all to stop
// and joins them before its exit handlers tear the libraries they use down. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace process_threads {

// Starts `body` on a new thread named `name` (at most 15 bytes are kept). False when the process is already
// stopping or no thread could be started; the body then never runs.
[[nodiscard]] bool start(std::string_view name, std::move_only_function<void()> body);

// Whether the end of the program has asked the threads to stop. Long waits check it, or wait with wait_for_stop.
[[nodiscard]] bool stop_requested();

// Waits up to `limit` for the stop request; true when it came.
[[nodiscard]] bool wait_for_stop(std::chrono::milliseconds limit);

// Readable once the stop is requested, for a poll(2) beside other descriptors. Never closed.
[[nodiscard]] int stop_fd();

// Raises the stop: stop_fd() turns readable, wait_for_stop returns, every stop hook runs (once, on this thread),
// and no thread starts any more. The end of the program raises it before it waits for anything, so every transfer,
// wait and prompt that watches it ends first. A second call changes nothing.
void request_stop();

// Runs `hook` when the stop is raised, or now when it already was. A hook only cancels (it must not block or
// start a thread); hooks stay registered for the life of the process.
void on_stop(std::move_only_function<void()> hook);

// Raises the stop (see request_stop) and waits up to `limit` for every thread, joining each that ended. False when
// one is still running at the limit: the caller must then end the process without its exit handlers (std::_Exit).
[[nodiscard]] bool stop_and_join(std::chrono::milliseconds limit);

} // namespace process_threads
