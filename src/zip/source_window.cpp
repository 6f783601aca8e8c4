/*
 * Answers small reads from one buffer and refills it, starting at the offset asked for, when a
 * read is not wholly inside it.
 */
#include "zip/source_window.h"

#include <algorithm>

namespace zip {

SourceWindow::SourceWindow(Source const& source, std::uint64_t begin, std::uint64_t end)
    : m_source(source)
    , m_begin(begin)
    , m_end(std::max(begin, end))
{
}

bool SourceWindow::refill(std::uint64_t offset, std::size_t wanted)
{
    // read_at has already checked the range, so m_end - offset neither wraps nor falls below
    // wanted.
    auto const length = std::min<std::uint64_t>(std::max(wanted, SOURCE_WINDOW_BYTES), m_end - offset);
    m_buffer.resize(static_cast<std::size_t>(length));
    if (m_source.read_at(offset, m_buffer)) {
        m_buffer_offset = offset;
        return true;
    }
    // An empty buffer keeps leftovers of the failed read from being served later under the old
    // m_buffer_offset.
    m_buffer.clear();
    return false;
}

bool SourceWindow::read_at(std::uint64_t offset, std::span<std::uint8_t> out)
{
    if (offset < m_begin || offset > m_end || out.size() > m_end - offset)
        return false;
    bool const buffered = offset >= m_buffer_offset && offset - m_buffer_offset <= m_buffer.size()
        && out.size() <= m_buffer.size() - (offset - m_buffer_offset);
    if (!buffered && !refill(offset, out.size()))
        return false;
    std::copy_n(m_buffer.begin() + static_cast<std::ptrdiff_t>(offset - m_buffer_offset), out.size(), out.begin());
    return true;
}

} // namespace zip
