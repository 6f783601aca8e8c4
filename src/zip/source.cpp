/*
 * Serves positioned reads from a descriptor or from memory; both kinds test the whole range
 * against the size before copying.
 */
#include "zip/source.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace zip {

static bool source_range_fits(std::uint64_t size, std::uint64_t offset, std::size_t length)
{
    // Subtracting after the first test cannot wrap, as offset + length could: with size 10 and
    // offset 8, 2 bytes remain, so length 3 fails.
    return offset <= size && length <= size - offset;
}

bool FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const
{
    if (!source_range_fits(m_size, offset, out.size()))
        return false;
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues from offset + done.
    while (done < out.size()) {
        auto const got = ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false; // an error, or the file shrank under us
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool BytesSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const
{
    if (!source_range_fits(m_bytes.size(), offset, out.size()))
        return false;
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
}

} // namespace zip
