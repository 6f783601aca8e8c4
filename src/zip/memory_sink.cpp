/*
 * Keeps the output in one vector: append() grows it at the end and overwrite() replaces bytes in
 * place, so it may only touch a range appended before.
 */
#include "zip/sink.h"

#include <algorithm>
#include <cassert>

namespace zip {

std::expected<void, ZipError> MemorySink::append(std::span<std::uint8_t const> bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return {};
}

std::expected<void, ZipError> MemorySink::overwrite(std::uint64_t offset, std::span<std::uint8_t const> bytes)
{
    assert(offset + bytes.size() <= m_bytes.size() && "overwrite stays inside what was appended");
    std::copy(bytes.begin(), bytes.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

} // namespace zip
