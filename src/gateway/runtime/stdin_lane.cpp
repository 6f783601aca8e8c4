#include "gateway/runtime/stdin_lane.h"

#include <cassert>
#include <utility>

namespace gateway_runtime {

StdinLane::StdinLane(platform_process::PipeEnd const& pipe, std::shared_ptr<platform_process::Wakeup> loop_wakeup)
    : m_pipe(&pipe), m_wakeup(std::move(loop_wakeup))
{
}

bool StdinLane::try_write(std::string& text)
{
    if (!try_begin())
        return false;
    finish(std::move(text), 0);
    return true;
}

bool StdinLane::try_begin()
{
    // NB: A sender never waits for the lane: when the loop or another sender is writing, the queue is as quick.
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !m_pipe || m_begun || m_partial || m_queued.load() > 0)
        return false;
    m_begun = true;
    return true;
}

std::size_t StdinLane::write_more(std::string_view text, std::size_t written)
{
    std::lock_guard lock(m_mutex);
    assert(m_begun && written <= text.size());
    if (!m_pipe || written == text.size())
        return written;
    // NB: A failure is left for the loop's write of the rest to meet and handle.
    auto wrote = platform_process::write_some(*m_pipe, text.substr(written));
    return wrote ? written + wrote->bytes : written;
}

void StdinLane::finish(std::string text, std::size_t written)
{
    std::lock_guard lock(m_mutex);
    assert(m_begun && written <= text.size());
    m_begun = false;
    if (!m_pipe)
        return; // the stream ended: as for a frame still queued, nobody writes it
    auto wrote = platform_process::write_some(*m_pipe, std::string_view(text).substr(written), "\n");
    if (wrote)
        written += wrote->bytes;
    bool const whole = written > text.size();
    if (!whole)
        m_partial = PartialFrame{.text = std::move(text), .written = written};
    // NB: A frame queued meanwhile was left by the loop, which waits; one queued from now on wakes it itself.
    if (!whole || m_queued.load() > 0)
        m_wakeup->signal();
}

std::optional<PartialFrame> StdinLane::take_partial(std::unique_lock<std::mutex> const& hold)
{
    assert(hold.owns_lock() && hold.mutex() == &m_mutex);
    (void)hold;
    return std::exchange(m_partial, std::nullopt);
}

bool StdinLane::sender_writing(std::unique_lock<std::mutex> const& hold) const
{
    assert(hold.owns_lock() && hold.mutex() == &m_mutex);
    (void)hold;
    return m_begun;
}

void StdinLane::note_taken(std::unique_lock<std::mutex> const& hold)
{
    assert(hold.owns_lock() && hold.mutex() == &m_mutex);
    (void)hold;
    m_queued.fetch_sub(1);
}

void StdinLane::close()
{
    std::lock_guard lock(m_mutex);
    m_pipe = nullptr;
}

} // namespace gateway_runtime
