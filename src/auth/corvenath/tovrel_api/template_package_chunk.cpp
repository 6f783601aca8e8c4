/*
 * Reads one range of a prepared package and hands it to the template chunk upload together with
 * its digest. The bytes and the digest come from the same read, so the header describes exactly
 * what is sent.
 */
#include "auth/corvenath/tovrel_api/template_package_chunk.h"

#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/publishing/publish_preparation.h"

#include <algorithm>

namespace auth_corvenath {

ForwardedHeaders with_chunk_sha256(std::optional<ForwardedHeaders> headers, std::string const& sha256_hex)
{
    // Absent headers become an empty set, so the digest header is sent either way. The erase must
    // come before the assignment, or it would remove our own entry.
    ForwardedHeaders out = headers ? std::move(*headers) : ForwardedHeaders{};
    // Only our digest of the bytes actually sent may reach the service, whatever spelling the caller used.
    std::erase_if(out, [](auto const& entry) { return is_forwarded_header_named(entry.first, "x-chunk-sha256"); });
    out["X-Chunk-SHA256"] = sha256_hex;
    return out;
}

std::expected<Json, std::string> corvenath_tovrel_template_package_chunk(
    template_package_broker::TemplatePackageBrokerState& broker, TemplatePackageChunk chunk,
    TovrelRequestRules const& rules)
{
    auto read = template_package_broker::read_prepared_publish_chunk(
        broker, chunk.upload_ref, chunk.offset, chunk.length, template_package_broker::now_ms());
    if (!read)
        return std::unexpected(std::move(read.error()));
    // Any bytes the caller left in `upload` are replaced by the range just read.
    chunk.upload.headers = with_chunk_sha256(std::move(chunk.upload.headers), read->sha256_hex);
    chunk.upload.bytes = std::move(read->bytes);
    return corvenath_tovrel_template_chunk(std::move(chunk.upload), rules);
}

} // namespace auth_corvenath
