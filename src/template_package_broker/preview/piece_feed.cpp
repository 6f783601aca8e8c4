/*
 * Feeds a growing buffer to a callback, on a thread of its own or, without one, inside publish.
 * publish moves the end of the readable bytes forward, and run takes what lies between m_taken and
 * that end; both sides share this state under m_mutex and wake each other through m_changed.
 * finish comes after the last publish and tells whether everything was accepted.
 */
#include "template_package_broker/preview/piece_feed.h"

#include <system_error>

namespace template_package_broker::preview::connector_preview {

std::unique_ptr<PieceFeed> PieceFeed::start(Take take, Threading threading)
{
    auto feed = std::unique_ptr<PieceFeed>(new PieceFeed(std::move(take)));
    if (threading == Threading::Inline)
        return feed;
    // NB: Without a thread the feed still takes every byte, only inline: slower, never different.
    try {
        feed->m_thread = std::jthread([raw = feed.get()] { raw->run(); });
    } catch (std::system_error const&) {
    }
    return feed;
}

PieceFeed::PieceFeed(Take take)
    : m_take(std::move(take))
{
}

PieceFeed::~PieceFeed()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard const lock(m_mutex);
        // Bytes not yet taken are dropped, but a callback already running is waited for.
        m_stopped = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void PieceFeed::publish(char const* data, std::size_t end)
{
    if (!m_thread.joinable()) {
        m_published = end;
        if (!m_refused && end > m_taken) {
            m_refused = !m_take(std::string_view(data + m_taken, end - m_taken));
            if (!m_refused)
                m_taken = end;
        }
        return;
    }
    {
        std::lock_guard const lock(m_mutex);
        m_data = data;
        m_published = end;
    }
    m_changed.notify_all();
}

void PieceFeed::drain()
{
    if (!m_thread.joinable())
        return;
    std::unique_lock lock(m_mutex);
    // Afterwards the thread reads nothing until the next publish, so the caller may move its
    // buffer.
    m_changed.wait(lock, [this] { return m_taken == m_published || m_refused; });
}

bool PieceFeed::finish()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard const lock(m_mutex);
            m_finished = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    return !m_refused && m_taken == m_published;
}

void PieceFeed::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_taken < m_published || m_finished || m_stopped; });
        // m_finished ends the loop only once nothing is left; m_stopped ends it at once.
        if (m_stopped || m_taken == m_published)
            return;
        std::string_view const bytes(m_data + m_taken, m_published - m_taken);
        // Unlocked so that publish need not wait for the callback; bytes published meanwhile are
        // taken in the next round.
        lock.unlock();
        bool const taken = m_take(bytes);
        lock.lock();
        m_refused = !taken;
        if (taken)
            m_taken += bytes.size();
        m_changed.notify_all();
        if (m_refused)
            return;
    }
}

} // namespace template_package_broker::preview::connector_preview
