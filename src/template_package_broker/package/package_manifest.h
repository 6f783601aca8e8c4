// The v2 package manifest `manifest.json`: its records as read from JSON text or a parsed value (exact key sets,
// no repeated keys, integers only, in range), `parse_manifest`, which finds it in an opened archive and tells a v2
// package from a legacy or unknown one, and the package digest, which seals the file list in its own fixed byte
// layout. Pure apart from reading the archive; the caller's blocking worker; errors are the broker's texts.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zip {
class Reader;
}

namespace template_package_broker {

inline constexpr std::string_view PACKAGE_MANIFEST_NAME = "manifest.json";
inline constexpr std::string_view DEPENDENCY_MANIFEST_NAME = "template-dependencies.json";
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1'048'576;

struct TemplatePackageFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256; // digest text

    bool operator==(TemplatePackageFile const&) const = default;
};

struct TemplatePackageManifestV2 {
    std::uint8_t format_version = 2;
    std::uint64_t exported_at = 0;
    std::optional<std::string> app_version;
    std::optional<std::string> source_local_template_id;
    std::optional<std::string> source_enterprise_template_id;
    std::string template_dependencies_manifest;
    std::uint8_t dependency_layout_version = 1;
    std::vector<TemplatePackageFile> files;
    std::string package_digest;
};

// The records from JSON; the error is the reader's reason (callers turn it into their code).
[[nodiscard]] std::expected<TemplatePackageFile, std::string> read_package_file(Json const& value);
[[nodiscard]] std::expected<TemplatePackageManifestV2, std::string> read_package_manifest(Json const& value);
[[nodiscard]] std::expected<TemplatePackageManifestV2, std::string> read_package_manifest(std::string_view text);

// The file record as an object with its keys in the order path, size, sha256.
[[nodiscard]] OrderedJson package_file_json(TemplatePackageFile const& file);

// The manifest of an archive that passed the ZIP pre-check; "template.package.legacy_v1" for a package without
// one or one that marks the legacy format. The archive stays usable.
[[nodiscard]] std::expected<TemplatePackageManifestV2, std::string> parse_manifest(zip::Reader const& archive);

// "sha256:" + the SHA-256 of the digest input: {"format_version":2,"dependency_layout_version":N,"files":[...]}.
[[nodiscard]] std::expected<std::string, std::string> canonical_package_digest(
    std::span<TemplatePackageFile const> files, std::uint8_t dependency_layout_version);

// An entry's bytes, at most `limit` of them (a longer entry stops there, so the caller sees limit bytes and
// knows there was at least one more when it asked for its bound plus one). Nothing when the entry cannot be
// opened or read, a CRC-32 mismatch included.
[[nodiscard]] std::optional<std::string> read_archive_entry(
    zip::Reader const& archive, std::size_t index, std::size_t limit);

} // namespace template_package_broker
