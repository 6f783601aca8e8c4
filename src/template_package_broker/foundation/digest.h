// The one textual form of a SHA-256 digest wherever it crosses a file, a frame or the interface: "sha256:" and 64
// lower-case hexadecimal digits (71 bytes, nothing around them). Pure apart from sha256_file, which reads a file
// on a thread that may block and honours that thread's cancellation scope (execution_cancel.h).
#pragma once

#include "file_system/file_system.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::string_view DIGEST_PREFIX = "sha256:";

// The digest text of the bytes.
[[nodiscard]] std::string sha256_digest(std::string_view bytes);

// True only for a digest text: exactly "sha256:" and 64 digits 0-9 or a-f.
[[nodiscard]] bool is_sha256_digest(std::string_view text);

// The bare 64 digits of the file's content, read once front to back in 64 KiB pieces with a cancellation check
// before each read. "template.package.stage_failed" when it cannot be opened or read (a folder included),
// "template.package.cancelled" from a cancelled scope.
[[nodiscard]] std::expected<std::string, std::string> sha256_file(std::filesystem::path const& path);
// The same for a file already open, read from where its offset stands to its end.
[[nodiscard]] std::expected<std::string, std::string> sha256_file(file_system::FileHandle const& file);

} // namespace template_package_broker
