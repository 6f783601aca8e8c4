// A one-writer, many-reader boolean with a version: the sending side writes (cancelled = true) or is dropped
// (closed); each receiving side waits for the first change after the version it has seen, or has a callback run
// at that change. The upload operations of the knowledge and the template uploads both stand on it. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace cancellation_signal {

namespace cancellation_detail {
struct SignalState {
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
    bool closed = false;
    std::uint64_t version = 0;
    std::vector<std::function<void()>> listeners; // run once, at the next change
};
} // namespace cancellation_detail

class CancellationReceiver {
public:
    explicit CancellationReceiver(std::shared_ptr<cancellation_detail::SignalState> state);

    [[nodiscard]] bool value() const;
    // Whether a write or a close came after this receiver was made.
    [[nodiscard]] bool changed() const;
    // Waits for that change; false when the limit passed first.
    [[nodiscard]] bool wait_for_change(std::chrono::milliseconds limit) const;
    // Runs `callback` at the next change (at once when it already came), outside the signal's lock.
    void on_change(std::function<void()> callback) const;

private:
    std::shared_ptr<cancellation_detail::SignalState> m_state;
    std::uint64_t m_seen_version;
};

class CancellationSender {
public:
    CancellationSender();
    ~CancellationSender(); // closes the signal
    CancellationSender(CancellationSender&&) noexcept = default;
    CancellationSender& operator=(CancellationSender&&) noexcept;
    CancellationSender(CancellationSender const&) = delete;
    CancellationSender& operator=(CancellationSender const&) = delete;

    void send(bool value);
    // A receiver that has seen the current version.
    [[nodiscard]] CancellationReceiver subscribe() const;

private:
    void close();
    std::shared_ptr<cancellation_detail::SignalState> m_state;
};

} // namespace cancellation_signal
