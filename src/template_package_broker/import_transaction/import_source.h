// The import source record `template-import-source.json` of an imported template: which archive (by its bare
// SHA-256 digits) the template came from. The commit writes it into the staged tree; the import artifact checks
// read it back. Blocking file work on the caller's worker; errors are the broker's texts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::string_view IMPORT_SOURCE_FILE = "template-import-source.json";

// Writes {"archive_sha256": digits, "schema_version": 1} compactly into the folder, creating or replacing the
// file. "template.package.digest_mismatch" unless the digits are 64 of 0-9 and a-f.
[[nodiscard]] std::expected<void, std::string> record_import_source(
    std::filesystem::path const& folder, std::string_view archive_sha256);

enum class SourceDigits {
    LowerCase,
    AnyCase,
};

// Whether the bytes are a source record: JSON, `schema_version` the integer 1 and `archive_sha256` a text of 64
// hexadecimal digits in the given case. Other members are not looked at.
[[nodiscard]] bool is_import_source_record(std::string_view bytes, SourceDigits digits);

} // namespace template_package_broker
