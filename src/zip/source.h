// Where a ZIP reader takes its bytes from: positioned reads from an open file descriptor or from bytes in memory.
// A source never moves a descriptor's file position, so any number of threads may read one at once; the owner
// keeps the descriptor or the bytes alive for as long as the source.
#pragma once

#include <cstdint>
#include <span>

namespace zip {

class Source {
public:
    virtual ~Source() = default;

    virtual std::uint64_t size() const = 0;
    // Fills `out` with the bytes at `offset`; false when they are not all there or cannot be read.
    [[nodiscard]] virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

class FileSource final : public Source {
public:
    // `size` is the file's length as its owner found it (fstat); reads never go past it.
    FileSource(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}

    std::uint64_t size() const override { return m_size; }
    [[nodiscard]] bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    int m_fd;
    std::uint64_t m_size;
};

class BytesSource final : public Source {
public:
    explicit BytesSource(std::span<std::uint8_t const> bytes) : m_bytes(bytes) {}

    std::uint64_t size() const override { return m_bytes.size(); }
    [[nodiscard]] bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    std::span<std::uint8_t const> m_bytes;
};

} // namespace zip
