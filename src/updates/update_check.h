// The update check: the resolver's decision, the metadata document it names, their cross-checks, and the
// payload the page shows. On success the decision's source is stored for the download and install steps; any
// failure leaves none. Blocks for the resolver's and the fetch's attempts and waits; run it on a blocking
// worker. Any thread.
#pragma once

#include "support/json.h"
#include "updates/update_resolver.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

// Shown when the document carries no notes.
inline constexpr std::string_view DEFAULT_RELEASE_NOTES = "该版本暂无详细更新说明。";

struct UpdateCheckPayload {
    std::string version = {};
    std::string notes = {};
    std::string base_version = {};
    std::uint64_t build_version = 0;
    std::string published_at = {};
    std::optional<std::string> artifact_path = {};
    std::optional<std::string> decision_id = {};
    std::optional<std::string> channel = {};
    std::optional<std::string> download_page_url = {};
    std::optional<std::string> release_page_url = {};
    std::optional<std::string> website_url = {};
    std::optional<std::string> documentation_url = {};
    bool update_available = false;
    bool mandatory = false;
    std::optional<std::string> min_supported_version = {};
};

// All 15 keys in their order; absent values as null.
[[nodiscard]] OrderedJson to_json(UpdateCheckPayload const& payload);

[[nodiscard]] std::expected<UpdateCheckPayload, std::string> check_for_update(
    std::optional<std::string_view> base_url, std::optional<std::string_view> flavor,
    std::optional<std::string_view> auth_token, std::optional<std::string_view> current_version,
    ResolverSeams const& seams = {});

} // namespace updates
