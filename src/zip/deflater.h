// Private to zip/: a raw-deflate stream over zlib that hands its output to a callback, and zlib's CRC-32.
#pragma once

#include "zip/zip_error.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

namespace zip {

using DeflateOutput = std::function<std::expected<void, ZipError>(std::span<std::uint8_t const>)>;

class Deflater {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<Deflater>, ZipError> create(int level);
    ~Deflater();
    Deflater(Deflater const&) = delete;
    Deflater& operator=(Deflater const&) = delete;

    [[nodiscard]] std::expected<void, ZipError> feed(std::span<std::uint8_t const> bytes, DeflateOutput const& out);
    [[nodiscard]] std::expected<void, ZipError> finish(DeflateOutput const& out);
    // Starts a new stream at `level` with the state already allocated (deflateReset), for the next entry.
    [[nodiscard]] std::expected<void, ZipError> reset(int level);
    // The most output `size` input bytes can give at the current level (deflateBound), all flushing included.
    [[nodiscard]] std::uint64_t bound(std::uint64_t size) const;

private:
    struct Stream;
    explicit Deflater(std::unique_ptr<Stream> stream);
    [[nodiscard]] std::expected<void, ZipError> run(int flush, DeflateOutput const& out);

    std::unique_ptr<Stream> m_stream;
};

std::uint32_t crc32_update(std::uint32_t crc, std::span<std::uint8_t const> bytes);

} // namespace zip
