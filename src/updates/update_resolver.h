// The release resolver's decision for this build: the request (three attempts, 500 ms and 1000 ms apart), the
// answer's decoding and rules, and the process-wide slot of the last accepted decision that the download and
// install steps read. Blocking; any thread. The slot is behind its mutex, held only for the copy.
#pragma once

#include "net/url.h"
#include "support/poisonable_mutex.h"
#include "updates/update_http.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace updates {

// The resolver's answer; texts exactly as received.
struct UpdateResolverResponse {
    std::string schema_version = {};
    std::string decision_id = {};
    std::string release_id = {};
    std::string channel = {};
    std::string version = {};
    std::string flavor = {};
    std::string platform = {};
    std::string arch = {};
    bool update_available = false;
    bool mandatory = false;
    std::optional<std::string> min_supported_version = {};
    std::string meta_url = {};
    std::optional<std::string> download_url = {};
    std::optional<std::string> download_page_url = {};
    std::optional<std::string> release_page_url = {};
    std::optional<std::string> website_url = {};
    std::optional<std::string> documentation_url = {};
    std::optional<std::string> artifact_sha256 = {};
    std::optional<std::uint64_t> artifact_size = {};
    std::string expires_at = {};
    std::optional<std::string> published_at = {};
};

// What later steps need of an accepted decision; trimmed copies.
struct ResolvedUpdateSource {
    std::string meta_url = {};
    std::string decision_id = {};
    std::string channel = {};
    std::optional<std::string> download_page_url = {};
    std::optional<std::string> website_url = {};
    std::optional<std::string> documentation_url = {};
};

// Where the configured metadata URL comes from, for the stable channel's exemption; the product asks
// update_metadata_url().
using ConfiguredMetadataUrl = std::expected<std::string, std::string> (*)();

struct ResolverSeams {
    UpdateTiming timing = {};
    ConfiguredMetadataUrl configured_metadata_url = nullptr; // nullptr: update_metadata_url()
};

[[nodiscard]] std::expected<std::pair<ResolvedUpdateSource, UpdateResolverResponse>, std::string> resolve_update_source(
    std::string_view base_url, std::string_view flavor, std::optional<std::string_view> auth_token,
    std::optional<std::string_view> current_version, ResolverSeams const& seams = {});

// The answer's body decoded; errors are the decoder's ("missing field `decisionId` at line 1 column 9").
[[nodiscard]] std::expected<UpdateResolverResponse, std::string> decode_update_resolver_response(std::string_view body);

// The rules an answer must meet for `flavor` (canonical), in their order; the first broken one is the error.
[[nodiscard]] std::expected<void, std::string> validate_update_resolver_response(UpdateResolverResponse const& response,
                                                                               std::string_view flavor,
                                                                               ResolverSeams const& seams = {});

// An absolute https URL with a host; "LABEL is invalid: \"...\"" or "LABEL must use HTTPS: ...".
[[nodiscard]] std::expected<net::Url, std::string> validate_https_url(std::string_view value, std::string_view label);

PoisonableMutex<std::optional<ResolvedUpdateSource>>& RESOLVED_UPDATE_SOURCE();
void set_resolved_update_source(std::optional<ResolvedUpdateSource> source);
// The stored decision's meta_url as it is, else the configured metadata URL (or its error).
[[nodiscard]] std::expected<std::string, std::string> active_update_metadata_url();

} // namespace updates
