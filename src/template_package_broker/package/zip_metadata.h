// The pre-check of a ZIP archive before the ZIP reader indexes it: the end records must be single-disk and agree
// with each other, the central directory must lie where they say and hold exactly the headers they count, and
// there may be at most 200000 of them. Memory stays bounded whatever the archive declares (the 65557-byte tail and
// one window of at most 1 MiB of the directory, which lies inside the file), so a lying archive cannot drive large
// allocations in the reader afterwards.
// Two variants with the same rules: an open file (its position is 0 after a success, unspecified after a failure)
// and bytes in memory with a read position (0 after a success). Errors are "template.package.invalid_zip", or the
// entry-count error; the system error is not kept. Runs on the caller's blocking worker; no state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace template_package_broker::package::zip_metadata {

inline constexpr std::uint64_t MAX_CENTRAL_ENTRIES = 200'000;

// Bytes held in memory and the position a reader of them is at.
struct ByteString {
    std::span<std::uint8_t const> bytes;
    std::uint64_t position = 0;
};

[[nodiscard]] std::expected<void, std::string> validate(int fd);
[[nodiscard]] std::expected<void, std::string> validate(ByteString& source);

// "template.package.invalid_zip".
[[nodiscard]] std::string invalid();

} // namespace template_package_broker::package::zip_metadata
