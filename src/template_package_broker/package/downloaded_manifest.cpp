#include "template_package_broker/package/downloaded_manifest.h"

#include "support/strict_json.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/package/zip_metadata.h"
#include "zip/reader.h"
#include "zip/source.h"

namespace template_package_broker {

std::expected<Json, std::string> read_downloaded_dependency_manifest(
    std::span<std::uint8_t const> package_bytes, std::string_view expected_digest)
{
    package::zip_metadata::ByteString prechecked_bytes { .bytes = package_bytes, .position = 0 };
    if (auto prechecked = package::zip_metadata::validate(prechecked_bytes); !prechecked)
        return std::unexpected(std::move(prechecked.error()));
    zip::BytesSource const source(package_bytes);
    auto const archive = zip::Reader::open(source);
    if (!archive)
        return package_error(INVALID_ZIP);
    // The stored name as written: a manifest in a folder or spelled in another case is not the package's manifest.
    auto const index = (*archive)->find(DEPENDENCY_MANIFEST_NAME);
    if (!index)
        return package_error(MANIFEST_INVALID);
    if ((*archive)->entry(*index).uncompressed_size > MAX_MANIFEST_BYTES)
        return package_error(MANIFEST_INVALID);
    // NB: The declared size is the archive's claim only; one byte past the limit is read so that an entry that
    // inflates to more than it declared is caught without inflating all of it.
    auto const bytes = read_archive_entry(**archive, *index, MAX_MANIFEST_BYTES + 1);
    if (!bytes || bytes->size() > MAX_MANIFEST_BYTES)
        return package_error(MANIFEST_INVALID);
    if (sha256_digest(*bytes) != expected_digest)
        return package_error(DIGEST_MISMATCH);
    auto value = strict_json::parse(*bytes, MAX_PACKAGE_JSON_DEPTH);
    if (!value)
        return package_error(MANIFEST_INVALID);
    return std::move(*value);
}

} // namespace template_package_broker
