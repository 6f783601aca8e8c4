// The dependency manifest of a package the marketplace client has downloaded, read from the archive bytes in
// memory: the top-level `template-dependencies.json` entry, at most 1 MiB as declared and as read, must hash to the
// digest the usage service announced before it is parsed, so a substituted manifest reads as a digest mismatch even
// when it is not JSON. Nothing is written to disk. The value comes back as parsed; checking it against the manifest
// format is the caller's. Runs on the caller's blocking worker; no state; errors are the broker's codes.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace template_package_broker {

// "template.package.invalid_zip" (or the ZIP pre-check's own code) for bytes that are no readable archive,
// "template.package.manifest_invalid" for a missing, oversized, unreadable or non-JSON manifest,
// "template.package.digest_mismatch" when its bytes do not hash to `expected_digest` exactly.
[[nodiscard]] std::expected<Json, std::string> read_downloaded_dependency_manifest(
    std::span<std::uint8_t const> package_bytes, std::string_view expected_digest);

} // namespace template_package_broker
