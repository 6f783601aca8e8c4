// Reads of a range of a source through one buffer, for a walk over many small records (the central directory):
// each refill is one positioned read of up to SOURCE_WINDOW_BYTES from the record asked for, so the walk costs one
// system call per window instead of one or more per record. A window belongs to the one function that walks with
// it and is never shared: its buffer changes on every refill, while the source it reads stays shareable.
#pragma once

#include "zip/source.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zip {

inline constexpr std::size_t SOURCE_WINDOW_BYTES = 1 << 20;

class SourceWindow {
public:
    // Reads stay inside [begin, end), a range the caller found inside the source; the buffer holds at most one
    // window of it (or one record, when a record is larger), whatever the range's size.
    SourceWindow(Source const& source, std::uint64_t begin, std::uint64_t end);
    SourceWindow(SourceWindow const&) = delete;
    SourceWindow& operator=(SourceWindow const&) = delete;

    // Fills `out` with the bytes at `offset`, as Source::read_at does; false when they are not all inside the
    // range or the source cannot give them.
    [[nodiscard]] bool read_at(std::uint64_t offset, std::span<std::uint8_t> out);

private:
    [[nodiscard]] bool refill(std::uint64_t offset, std::size_t wanted);

    Source const& m_source;
    std::uint64_t m_begin;
    std::uint64_t m_end;
    std::vector<std::uint8_t> m_buffer;
    std::uint64_t m_buffer_offset = 0; // where the buffer's first byte lies in the source
};

} // namespace zip
