// Reading a span of an open file while hashing it: a second thread reads the next piece while the caller hashes
// the piece before it, so the copy out of the page cache and the digest overlap instead of adding up. For the
// chunks of a publish package, which are read and hashed whole before they are sent.
#pragma once

#include "file_system/file_system.h"
#include "support/sha256.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace template_package_broker {

// Fills `out` from the file's current position and feeds every byte to `digest` in order. False when the file
// ends early or a read fails; `out` and `digest` then hold an unknown part of the bytes.
[[nodiscard]] bool read_hashed(file_system::FileHandle const& file, std::span<char> out, sha256::Sha256& digest);

struct HashedChunk {
    std::string bytes;
    std::string sha256_hex; // of `bytes`
};

// `length` bytes of `file` from `offset`, with their digest; none when the file is a link or cannot be opened,
// ends early or a read fails.
[[nodiscard]] std::optional<HashedChunk> read_range_hashed(
    std::filesystem::path const& file, std::uint64_t offset, std::uint64_t length);

} // namespace template_package_broker
