// Finding a ZIP archive's central directory from its end records: the end-of-central-directory record (searched
// backwards in the archive's last 65557 bytes), and the ZIP64 locator and end record when a locator sits right
// before it. Single-disk archives only; the records must agree with each other and with where the directory
// really lies. Bytes placed before the archive are allowed: they shift every stored offset by the same amount,
// which `shift` reports. Pure apart from the source's reads; memory stays bounded whatever the records declare.
#pragma once

#include "zip/source.h"
#include "zip/zip_error.h"

#include <cstdint>
#include <expected>

namespace zip {

inline constexpr std::uint32_t CENTRAL_HEADER_SIG = 0x02014b50;
inline constexpr std::uint64_t CENTRAL_HEADER_FIXED = 46;

struct CentralDirectoryLocation {
    std::uint64_t start = 0;   // where the first central header really is
    std::uint64_t end = 0;     // where the directory ends (the ZIP64 end record or the end record)
    std::uint64_t entries = 0; // the declared total
    std::uint64_t shift = 0;   // start minus the declared offset: bytes in front of the archive
};

[[nodiscard]] std::expected<CentralDirectoryLocation, ZipError> locate_central_directory(Source const& source);

// Little-endian fields of a record read into memory; the caller has checked the record's length.
[[nodiscard]] std::uint16_t read_u16(std::uint8_t const* at);
[[nodiscard]] std::uint32_t read_u32(std::uint8_t const* at);
[[nodiscard]] std::uint64_t read_u64(std::uint8_t const* at);

[[nodiscard]] ZipError malformed(char const* what);

} // namespace zip
