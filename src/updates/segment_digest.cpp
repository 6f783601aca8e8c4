/*
 * Keeps one running MD5 over segments that several threads write at once. Each segment has a count
 * of its contiguous bytes, but only those of the segment at m_current are hashed as they arrive;
 * completing it moves on and hashes the next one's earlier bytes from the file. The reporting
 * methods and result() share one mutex. Once m_broken is set it stays set, and result() gives
 * nothing from then on.
 */
#include "updates/segment_digest.h"

#include <algorithm>

namespace updates {

constexpr std::size_t READ_BACK_BLOCK = 1 << 20;

SegmentDigest::SegmentDigest(std::vector<ByteRange> plan, InstallerFile const& file)
    : m_plan(std::move(plan)), m_file(file), m_written(m_plan.size(), 0), m_complete(m_plan.size(), false)
{
    m_broken = !m_md5.usable();
}

void SegmentDigest::written(std::size_t index, std::uint64_t at, std::string_view bytes)
{
    std::lock_guard lock(m_mutex);
    if (index >= m_plan.size())
        return;
    if (at != m_written[index]) {
        m_broken = true; // pieces of one try come in order; anything else is not followed
        return;
    }
    m_written[index] += bytes.size();
    if (index == m_current && at == m_hashed) {
        m_md5.update(bytes);
        m_hashed += bytes.size();
    }
}

void SegmentDigest::restarted(std::size_t index)
{
    std::lock_guard lock(m_mutex);
    if (index >= m_plan.size())
        return;
    m_written[index] = 0;
    if (index == m_current) {
        // The mark holds the digest from before this segment's first byte, so the failed try is
        // undone without hashing earlier segments again.
        m_md5 = m_mark;
        m_hashed = 0;
    }
}

void SegmentDigest::completed(std::size_t index)
{
    std::lock_guard lock(m_mutex);
    if (index >= m_plan.size())
        return;
    m_complete[index] = true;
    // Later segments may be complete already: if 1 and 2 finished before 0, completing 0 follows
    // all three here.
    while (m_current < m_plan.size() && m_complete[m_current] && !m_broken)
        follow_next();
}

void SegmentDigest::follow_next()
{
    auto const& range = m_plan[m_current];
    // Both ends of a range are inclusive: first 0 and last 9 need 10 hashed bytes.
    if (m_hashed != range.last - range.first + 1) {
        m_broken = true;
        return;
    }
    ++m_current;
    m_mark = m_md5;
    m_hashed = 0;
    if (m_current == m_plan.size())
        return;
    // NB: Read back from the page cache: the next segment's bytes so far were written before they were counted.
    std::string buffer(READ_BACK_BLOCK, '\0');
    auto const first = m_plan[m_current].first;
    while (m_hashed < m_written[m_current]) {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), m_written[m_current] - m_hashed));
        if (!m_file.read_exact_at(first + m_hashed, buffer.data(), want)) {
            m_broken = true;
            return;
        }
        m_md5.update(std::string_view(buffer.data(), want));
        m_hashed += want;
    }
}

std::optional<std::string> SegmentDigest::result() const
{
    std::lock_guard lock(m_mutex);
    if (m_broken || m_current != m_plan.size())
        return std::nullopt;
    return m_md5.hex();
}

} // namespace updates
