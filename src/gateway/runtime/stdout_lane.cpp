#include "gateway/runtime/stdout_lane.h"

#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/reply_resolution.h"
#include "runtime/blocking_scope.h"
#include "support/unicode_trim.h"

#include <algorithm>
#include <cassert>
#include <exception>

namespace gateway_runtime {

StdoutLane::StdoutLane(GatewayLineReader& reader, platform_process::Wakeup& loop_wakeup)
    : m_reader(reader), m_loop_wakeup(loop_wakeup), m_waiter_wait{reader.fd(), m_loop_wants.fd()},
      m_loop_watch(reader.fd())
{
}

auto StdoutLane::loop_wait(bool watch_again) -> LoopWait
{
    std::lock_guard lock(m_mutex);
    if (m_watch_off && watch_again && m_holder == Holder::None)
        switch_watch(OutputWatch::Watching::On);
    return LoopWait{.fd = m_holder == Holder::Waiter && m_loop_asked ? -1 : m_loop_watch.fd(),
                    .timeout = m_watch_off ? std::optional(WATCH_OFF_LOOK) : std::nullopt};
}

void StdoutLane::switch_watch(OutputWatch::Watching watching)
{
    m_loop_watch.set(watching);
    m_watch_off = watching == OutputWatch::Watching::Off;
}

void StdoutLane::Hold::release()
{
    if (auto* lane = std::exchange(m_lane, nullptr))
        lane->release(Holder::Loop);
}

auto StdoutLane::try_hold(WhenHeld when_held) -> Hold
{
    std::lock_guard lock(m_mutex);
    if (m_holder != Holder::None) {
        m_loop_asked = m_loop_asked || when_held == WhenHeld::WakeLoop;
        return Hold();
    }
    m_holder = Holder::Loop;
    return Hold(this);
}

auto StdoutLane::hold() -> Hold
{
    std::unique_lock lock(m_mutex);
    if (m_holder != Holder::None) {
        m_loop_waiting.fetch_add(1);
        m_loop_wants.signal();
        m_released.wait(lock, [this] { return m_holder == Holder::None; });
        m_loop_waiting.fetch_sub(1);
        m_loop_wants.clear();
    }
    m_holder = Holder::Loop;
    return Hold(this);
}

std::optional<Json> StdoutLane::take_left_frame(Hold const& hold)
{
    assert(hold.m_lane == this);
    (void)hold;
    return std::exchange(m_left_frame, std::nullopt);
}

void StdoutLane::release(Holder holder)
{
    bool wake_loop = false;
    {
        std::lock_guard lock(m_mutex);
        assert(m_holder == holder);
        m_holder = Holder::None;
        // NB: What a waiter leaves behind (a frame, buffered lines, the end of the stream) is the loop's; poll()
        // would not show it, so the loop is told.
        if (holder == Holder::Waiter) {
            bool const asked = std::exchange(m_loop_asked, false);
            // The loop may be waiting on the watch with no time-out: it must learn that the watch went off.
            bool const turned_off = std::exchange(m_watch_turned_off, false);
            wake_loop = asked || turned_off || m_left_frame || m_reader.has_pending();
            // A waiter turned away now waits on its slot: the loop reads its reply, so the loop must see it come.
            if (std::exchange(m_waiter_turned_away, false) && m_watch_off)
                switch_watch(OutputWatch::Watching::On);
        }
    }
    m_released.notify_all();
    if (wake_loop)
        m_loop_wakeup.signal();
}

void StdoutLane::close()
{
    std::unique_lock lock(m_mutex);
    m_closed = true;
    m_loop_waiting.fetch_add(1); // for good: a waiter still reading lets go at once
    m_loop_wants.signal();
    m_released.wait(lock, [this] { return m_holder != Holder::Waiter; });
}

bool StdoutLane::read_replies(std::chrono::steady_clock::time_point until, std::function<bool()> const& done)
{
    using Clock = std::chrono::steady_clock;
    {
        std::lock_guard lock(m_mutex);
        // A frame left to the loop goes first: nothing after it may be handled before it.
        if (m_closed || !m_loop_watch.valid() || m_holder != Holder::None || m_left_frame || m_loop_waiting.load() > 0) {
            m_waiter_turned_away = m_waiter_turned_away || m_holder == Holder::Waiter;
            return false;
        }
        m_holder = Holder::Waiter;
        if (!m_watch_off) {
            switch_watch(OutputWatch::Watching::Off);
            m_watch_turned_off = true;
        }
    }
    bool read_any = true;
    {
        runtime::BlockingScope waiting;
        auto const slice_end = std::min(until, Clock::now() + DIRECT_READ_SLICE);
        while (!done() && m_loop_waiting.load() == 0) {
            if (!m_reader.can_fill()) {
                read_any = false; // the end of the output, or a read error: the loop's to handle
                break;
            }
            if (m_reader.has_pending()) {
                auto const line = m_reader.take_pending();
                if (string_utils::trim_white_space(line.text).empty())
                    continue; // the loop skips such a line too
                // NB: A reply only a registry waits for is read into its parts alone; any other line is read whole.
                if (auto reply = parse_reply_frame(line.text, is_registry_reply, wants_ready_reply_data)) {
                    m_reader.release_taken_line();
                    resolve_registry_reply(std::move(*reply));
                    m_spent_reply = std::move(reply);
                    continue;
                }
                auto frame = parse_gateway_frame(line.text, wants_ready_reply_data);
                if (!frame) {
                    m_reader.put_back(); // the loop reports it
                    read_any = false;
                    break;
                }
                m_reader.release_taken_line();
                if (!resolve_registry_reply(*frame)) {
                    m_left_frame = std::move(*frame);
                    read_any = false;
                    break;
                }
                continue;
            }
            auto const now = Clock::now();
            if (now >= slice_end)
                break;
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(slice_end - now);
            m_spent_reply.reset(); // while the Gateway works on the next frame
            auto ready = m_waiter_wait.wait(left);
            if (!ready) {
                read_any = false;
                break;
            }
            if (*ready & 1U) // the output
                m_reader.fill();
        }
    }
    release(Holder::Waiter);
    return read_any;
}

} // namespace gateway_runtime
