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
    // NB: A sender never waits for the lane: when the loop or another sender is writing, the queue is as quick.
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !m_pipe || m_partial || m_queued.load() > 0)
        return false;
    auto wrote = platform_process::write_some(*m_pipe, text, "\n");
    if (!wrote || wrote->would_block || wrote->bytes == 0)
        return false;
    if (wrote->bytes > text.size())
        return true;
    m_partial = PartialFrame{.text = std::move(text), .written = wrote->bytes};
    m_wakeup->signal();
    return true;
}

std::optional<PartialFrame> StdinLane::take_partial(std::unique_lock<std::mutex> const& hold)
{
    assert(hold.owns_lock() && hold.mutex() == &m_mutex);
    (void)hold;
    return std::exchange(m_partial, std::nullopt);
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
