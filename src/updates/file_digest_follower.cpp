/*
 * Hashes a growing file on a second thread, which sleeps until a full block is waiting or the
 * writer declares the end. Offset and flags pass under the mutex, but the thread drops it to read
 * and hash, so the writer is not held up. The digest and the broken flag may be read only after
 * the join.
 */
#include "updates/file_digest_follower.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace updates {

FileDigestFollower::FileDigestFollower(InstallerFile const& file, std::uint64_t written)
    : m_file(file), m_written(written), m_thread([this] { run(); })
{
}

void FileDigestFollower::written(std::uint64_t end)
{
    std::lock_guard lock(m_mutex);
    // With 1 MiB blocks, going from 0.9 to 1.1 MiB wakes the thread; 1.1 to 1.9 does not.
    bool const crossed = end / FOLLOW_BLOCK != m_written / FOLLOW_BLOCK;
    m_written = end;
    if (crossed)
        m_changed.notify_one();
}

std::optional<std::string> FileDigestFollower::finish(bool complete)
{
    // Already joined, as when the destructor follows an earlier finish.
    if (!m_thread.joinable())
        return std::nullopt;
    {
        std::lock_guard lock(m_mutex);
        m_complete = complete;
        m_stop = !complete;
    }
    m_changed.notify_one();
    m_thread.join();
    if (!complete || m_broken || !m_md5.usable())
        return std::nullopt;
    return m_md5.hex();
}

void FileDigestFollower::run()
{
    if (!m_md5.usable())
        return;
    std::vector<char> buffer(FOLLOW_BLOCK);
    std::uint64_t fed = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stop || m_complete || m_written >= fed + FOLLOW_BLOCK; });
        if (m_stop)
            return;
        if (m_written == fed)
            return; // complete, and every byte hashed
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(FOLLOW_BLOCK, m_written - fed));
        lock.unlock();
        if (!m_file.read_exact_at(fed, buffer.data(), want)) {
            m_broken = true;
            return;
        }
        m_md5.update(std::string_view(buffer.data(), want));
        fed += want;
        lock.lock();
    }
}

} // namespace updates
