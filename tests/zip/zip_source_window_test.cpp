// The read window a central-directory walk goes through: every read it answers holds the source's own bytes,
// wherever the read falls against the window's edges, a read outside its range is refused, and one source read
// serves every record inside a window.
#include "zip/source_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace zip_source_window_test {

using zip::SOURCE_WINDOW_BYTES;

// Counts the reads the window asks of the source beneath it.
class CountingSource final : public zip::Source {
public:
    explicit CountingSource(std::span<std::uint8_t const> bytes) : m_bytes(bytes) {}

    std::uint64_t size() const override { return m_bytes.size(); }
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override
    {
        // Counts the call before its outcome is known, so a read that fails beneath the window
        // counts too.
        ++reads;
        return m_bytes.read_at(offset, out);
    }

    // Mutable because `read_at` is const in the interface and still has to count.
    mutable std::size_t reads = 0;

private:
    zip::BytesSource m_bytes;
};

// One request to the window; `answered` is the result it must return.
struct Read {
    std::uint64_t offset;
    std::size_t length;
    bool answered = true;
};

TEST(ZipSourceWindow, AnswersWithTheSourcesBytesAcrossWindowEdgesAndRefusesReadsOutsideItsRange)
{
    std::vector<std::uint8_t> bytes(3 * SOURCE_WINDOW_BYTES);
    // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256
    // is 1. Bytes taken from a wrong offset therefore show up in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
    // The range begins after the source's first byte and ends before its last, so a read just
    // outside it is refused for the range and not for want of bytes.
    std::uint64_t const begin = 100;
    std::uint64_t const end = bytes.size() - 22;
    struct Row {
        char const* name;
        std::vector<Read> reads;
        std::size_t source_reads;
        std::uint64_t range_end = 0; // 0: `end`
    };
    // `source_reads` is the total for a row. In the second row the 46 bytes cross the edge and
    // force a second load; the third read begins where they end, at SOURCE_WINDOW_BYTES + 36, and
    // is served from that load. In the last row the four bytes do exist, but the range claims ten
    // more than the source holds, so the one load fails.
    std::vector<Row> const rows {
        { "records inside one window", { { begin, 46 }, { begin + 46, 1000 }, { begin + 1046, 46 } }, 1 },
        { "a record across the window's end",
            { { begin, 46 }, { begin + SOURCE_WINDOW_BYTES - 10, 46 }, { begin + SOURCE_WINDOW_BYTES + 36, 46 } }, 2 },
        { "a record ending on the window's last byte", { { begin, 46 }, { begin + SOURCE_WINDOW_BYTES - 46, 46 } }, 1 },
        { "a record larger than a window", { { begin, SOURCE_WINDOW_BYTES + 5 }, { begin + SOURCE_WINDOW_BYTES, 5 } }, 1 },
        { "a read behind the window", { { begin + 5000, 46 }, { begin + 10, 46 } }, 2 },
        { "the range's last byte, then an empty read at its end", { { end - 1, 1 }, { end, 0 } }, 1 },
        { "a read past the range's end", { { end - 10, 11, false } }, 0 },
        { "a read before the range's begin", { { begin - 1, 4, false } }, 0 },
        { "a range past what the source holds", { { bytes.size() - 4, 4, false } }, 1, bytes.size() + 10 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A new source and window for each row, so the count starts at zero and no earlier load
        // can serve a read.
        CountingSource const source(bytes);
        zip::SourceWindow window(source, begin, row.range_end == 0 ? end : row.range_end);
        for (auto const& read : row.reads) {
            // The filler makes bytes that the window claims to have read but never wrote differ
            // from most expected values.
            std::vector<std::uint8_t> out(read.length, 0xEE);
            ASSERT_EQ(window.read_at(read.offset, out), read.answered) << read.offset;
            if (read.answered) {
                EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(read.offset)))
                    << read.offset;
            }
        }
        EXPECT_EQ(source.reads, row.source_reads);
    }
}

} // namespace zip_source_window_test
