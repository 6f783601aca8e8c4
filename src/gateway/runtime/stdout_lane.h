// The Gateway child's standard output as the stream loop and the waiters of replies share it. One of them at a
// time holds the line reader. A waiter that finds it free reads the output itself and delivers, on its own thread,
// the replies that only wake a pending-response registry, so its reply needs no hand-off from the loop's thread;
// at the first other frame (or the end of the output) it stops and leaves that frame to the loop, which takes it
// before any later line. Lines are therefore handled one at a time and in order, whoever reads them. The loop is
// never kept waiting long: a waiter holds the reader for a short slice at most, and wakes the loop when it leaves
// something behind or the loop asked for the reader meanwhile. Thread-safe.
#pragma once

#include "app/command_state/direct_reply_reader.h"
#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/line_reader.h"
#include "gateway/runtime/output_watch.h"
#include "platform/read_wait_set.h"
#include "platform/spawn_pipe.h"
#include "support/json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace gateway_runtime {

// The longest a waiter holds the reader at once. The loop never waits for it (it asks and gets the reader at once);
// it bounds how late a waiter notices its slot closed by someone else while the output is quiet.
inline constexpr std::chrono::milliseconds DIRECT_READ_SLICE{20};
// The longest output can wait unread while the loop's watch is off and no waiter reads.
inline constexpr std::chrono::milliseconds WATCH_OFF_LOOK{1};

class StdoutLane final : public command_state::DirectReplyReader {
public:
    // The reader must outlive the lane's use: close() before it goes. `loop_wakeup` wakes the stream loop.
    StdoutLane(GatewayLineReader& reader, platform_process::Wakeup& loop_wakeup);
    ~StdoutLane() override = default;
    StdoutLane(StdoutLane const&) = delete;
    StdoutLane& operator=(StdoutLane const&) = delete;

    // How the loop waits for output next.
    struct LoopWait {
        int fd = -1; // readable when the output is and the watch is on; -1: a waiter wakes the loop when it lets go
        std::optional<std::chrono::milliseconds> timeout = std::nullopt; // to look again while the watch is off
    };
    // The first waiter to read switches the watch off, so what waiters read does not wake the loop, and later
    // waiters find it off: a round trip then changes no watch and wakes no loop. A waiter that lets go after
    // another was turned away switches it on again, since the loop reads the reply of the one turned away. With `watch_again` (the loop's
    // last wait passed idle, or the loop handled something since) and no waiter reading, the watch goes on again;
    // until then the loop looks every WATCH_OFF_LOOK at the latest. fd is -1 once the loop was woken while a waiter
    // held the reader: that waiter wakes the loop when it lets go, and a hang-up would keep the descriptor readable
    // meanwhile.
    [[nodiscard]] LoopWait loop_wait(bool watch_again);

    bool read_replies(std::chrono::steady_clock::time_point until, std::function<bool()> const& done) override;

    // The loop's hold of the reader; releases it when it goes.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept : m_lane(std::exchange(other.m_lane, nullptr)) {}
        Hold& operator=(Hold&& other) noexcept
        {
            if (this != &other) {
                release();
                m_lane = std::exchange(other.m_lane, nullptr);
            }
            return *this;
        }
        ~Hold() { release(); }
        explicit operator bool() const { return m_lane != nullptr; }

    private:
        friend class StdoutLane;
        explicit Hold(StdoutLane* lane) : m_lane(lane) {}
        void release();
        StdoutLane* m_lane = nullptr;
    };

    // Whether a waiter that holds the reader now is to wake the loop when it lets go.
    enum class WhenHeld { WakeLoop, LeaveLoop };
    // The reader for the loop when no waiter holds it; empty otherwise.
    [[nodiscard]] Hold try_hold(WhenHeld when_held);
    // The reader for the loop, taken back from a waiter at once (it lets go as soon as it sees the loop ask).
    [[nodiscard]] Hold hold();
    // The frame a waiter read and left to the loop; with the loop's hold only.
    [[nodiscard]] std::optional<Json> take_left_frame(Hold const& hold);

    // The stream ended: no waiter reads any more. Waits for a waiter still reading.
    void close();

private:
    enum class Holder { None, Loop, Waiter };
    void release(Holder holder);
    // The loop's watch and what the lane knows of it, together; with m_mutex held.
    void switch_watch(OutputWatch::Watching watching);

    GatewayLineReader& m_reader;
    platform_process::Wakeup& m_loop_wakeup;
    std::mutex m_mutex;
    std::condition_variable m_released;
    Holder m_holder = Holder::None;
    bool m_loop_asked = false; // the loop found a waiter holding the reader
    std::atomic<int> m_loop_waiting = 0;  // the loop waits in hold(): no waiter takes the reader, the holder lets go
    platform_process::Wakeup m_loop_wants; // wakes a waiter out of its wait for output when the loop waits
    platform_process::ReadWaitSet m_waiter_wait; // the output and m_loop_wants, for the waiter's waits
    bool m_closed = false;
    OutputWatch m_loop_watch; // off from a waiter's read until the loop finds itself idle; invalid: waiters do not read
    bool m_watch_off = false;
    bool m_watch_turned_off = false; // by the waiter holding the reader now
    bool m_waiter_turned_away = false; // another waiter found the reader held by a waiter
    std::optional<Json> m_left_frame; // touched by the holder only
    // What is left of the last reply a waiter delivered, freed during a later wait for output instead of before
    // the waiter has its reply; touched by the holder only.
    std::optional<ReplyFrame> m_spent_reply;
};

} // namespace gateway_runtime
