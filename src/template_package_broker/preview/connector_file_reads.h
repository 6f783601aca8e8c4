// The reads of a connector's own files for its snapshot: whole into memory and hashed on the way (and written out
// on the way, when a copy is asked for), or compared with the bytes an earlier snapshot kept. Each read opens the
// file as import_transaction::open_regular_file does (no link, a regular file of at most `cap` bytes; its errors
// unchanged), gives "template.package.import_recovery_required" when a read fails and
// "template.package.file_too_large" once the file grows past the cap. Blocking; the caller's worker, which a large
// read joins with threads of its own until it returns.
#pragma once

#include "file_system/file_system.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker::preview::connector_preview {

struct ConnectorFileBytes {
    std::string bytes;
    std::string digest; // "sha256:" + hex
    bool copied = false; // every byte is in the copy asked for
};

// The whole file, hashed as it is read; with `copy_to` (a new, empty file open for writing), also written there. A
// large file is hashed and written on threads of their own beside the reading. A failed write stops the copy,
// never the read.
[[nodiscard]] std::expected<ConnectorFileBytes, std::string> read_connector_file(
    std::filesystem::path const& path, std::uint64_t cap, file_system::FileHandle const* copy_to = nullptr);

struct ConnectorFileRecord {
    std::string digest; // "sha256:" + hex
    std::uint64_t size = 0;
};

// The file as it is now, against `held` (the bytes an earlier read gave) and `held_digest` (their digest). The file
// is compared with those bytes, which costs far less than hashing it; while every byte matches the record carries
// `held_digest`. From the first byte that differs, or when the length does, the file is hashed as it is read, so
// the record is always the digest of the bytes just read.
[[nodiscard]] std::expected<ConnectorFileRecord, std::string> compare_connector_file(
    std::filesystem::path const& path, std::uint64_t cap, std::string_view held, std::string_view held_digest);

} // namespace template_package_broker::preview::connector_preview
