// The Gateway child's standard input as the command senders and the stream loop share it. A sender whose frame
// finds the pipe free (no write under way, no frame queued before it, none half written) writes the frame itself,
// which spares the hand-off to the stream loop's thread and its wake-up, and can begin before the frame's text is
// all made, so a large frame goes out while it is written; what the pipe does not take at once stays with the
// lane, and the loop finishes it before any other frame, so frames keep their order and their bytes.
// Failures are never a sender's: a write that fails or finds no room leaves the frame to the queue, where the
// loop's own write meets the failure and handles it as before. Thread-safe.
#pragma once

#include "platform/spawn_pipe.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

// A frame a sender began: `written` bytes of the text are out, the rest and the line feed are not.
struct PartialFrame {
    std::string text;
    std::size_t written = 0;
};

class StdinLane {
public:
    // The pipe must outlive the lane's use: close() before it goes. `loop_wakeup` wakes the stream loop.
    StdinLane(platform_process::PipeEnd const& pipe, std::shared_ptr<platform_process::Wakeup> loop_wakeup);

    // Writes the frame and its line feed now when the pipe is free. True: the frame is the lane's (all written, or
    // its rest left for the loop, the text then moved out). False: nothing was written; queue the frame.
    [[nodiscard]] bool try_write(std::string& text);

    // A frame written while it is made. try_begin(): when the pipe is free the frame is begun, and until it is
    // finished no other frame goes out, the loop's included (false: nothing begun; queue the frame). write_more():
    // of `text`, the frame's text made so far with `written` bytes of it out, the pipe takes what it has room for
    // now; how many bytes are out. finish(): the whole text, `written` of it out; what the pipe does not take now,
    // line feed included, is left for the loop. None of them waits for the child. The caller holds a sender of the
    // command queue until it has finished, so the queue cannot close meanwhile.
    [[nodiscard]] bool try_begin();
    [[nodiscard]] std::size_t write_more(std::string_view text, std::size_t written);
    void finish(std::string text, std::size_t written);

    // Around a frame's trip through the command queue: before it is queued, and when queueing it failed.
    void note_queued() { m_queued.fetch_add(1); }
    void note_unqueued() { m_queued.fetch_sub(1); }

    // The stream loop's hold: while it is held no sender writes. With it, the loop takes the half-written frame, or
    // notes that it took a frame out of the queue, and writes.
    [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(m_mutex); }
    [[nodiscard]] std::optional<PartialFrame> take_partial(std::unique_lock<std::mutex> const& hold);
    // Whether a sender's frame is begun and not finished: the loop then writes nothing, and is woken at its end
    // when a frame waits in the queue.
    [[nodiscard]] bool sender_writing(std::unique_lock<std::mutex> const& hold) const;
    void note_taken(std::unique_lock<std::mutex> const& hold);

    // The stream ended: no sender writes any more.
    void close();

private:
    std::mutex m_mutex;
    platform_process::PipeEnd const* m_pipe;
    std::shared_ptr<platform_process::Wakeup> m_wakeup;
    std::optional<PartialFrame> m_partial;
    bool m_begun = false;
    // Queued frames not yet taken by the loop. Signed: a frame queued without a note (the lane was withdrawn in
    // between) must not leave the count stuck above zero.
    std::atomic<long> m_queued = 0;
};

} // namespace gateway_runtime
