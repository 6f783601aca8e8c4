// One byte range of a package prepared for publishing, sent as a template chunk: the range is read from disk
// (so the package never passes through the interface) and its SHA-256 goes with it as the one "X-Chunk-SHA256"
// header. Blocks the calling thread (file read, then the transfer).
#pragma once

#include "auth/corvenath/tovrel_api/template_uploads.h"

#include <cstdint>
#include <expected>
#include <string>

namespace template_package_broker {
class TemplatePackageBrokerState;
}

namespace auth_corvenath {

struct TemplatePackageChunk {
    TemplateChunkUpload upload = {}; // everything but the bytes
    std::string upload_ref = {};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The caller's headers with every spelling of "x-chunk-sha256" dropped and "X-Chunk-SHA256" set to the digest.
[[nodiscard]] ForwardedHeaders with_chunk_sha256(std::optional<ForwardedHeaders> headers, std::string const& sha256_hex);

// The range's read errors ("template.package.ref_invalid", "template.package.ref_expired",
// "template.package.stage_failed") before anything else is looked at; then the transfer's result.
[[nodiscard]] std::expected<Json, std::string> corvenath_tovrel_template_package_chunk(
    template_package_broker::TemplatePackageBrokerState& broker, TemplatePackageChunk chunk,
    TovrelRequestRules const& rules);

} // namespace auth_corvenath
