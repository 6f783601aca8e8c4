// Where a ZIP writer puts its bytes. The writer appends and, once an entry ends, overwrites the sizes and CRC of
// that entry's local header in place, so the archive needs no data descriptors and its bytes depend only on the
// entries. Used from the writer's thread only.
#pragma once

#include "zip/zip_error.h"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace zip {

class Sink {
public:
    virtual ~Sink() = default;

    [[nodiscard]] virtual std::expected<void, ZipError> append(std::span<std::uint8_t const> bytes) = 0;
    // Replaces bytes already appended; offset + bytes.size() never exceeds size().
    [[nodiscard]] virtual std::expected<void, ZipError> overwrite(std::uint64_t offset,
                                                                  std::span<std::uint8_t const> bytes) = 0;
    virtual std::uint64_t size() const = 0;
};

// Collects the archive in memory.
class MemorySink final : public Sink {
public:
    [[nodiscard]] std::expected<void, ZipError> append(std::span<std::uint8_t const> bytes) override;
    [[nodiscard]] std::expected<void, ZipError> overwrite(std::uint64_t offset,
                                                          std::span<std::uint8_t const> bytes) override;
    std::uint64_t size() const override { return m_bytes.size(); }

    std::vector<std::uint8_t> const& bytes() const { return m_bytes; }
    std::vector<std::uint8_t> take() { return std::move(m_bytes); }

private:
    std::vector<std::uint8_t> m_bytes;
};

} // namespace zip
