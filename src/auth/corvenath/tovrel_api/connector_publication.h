// Publishing an exported connector package: the file behind an export reference is taken out of the publish
// reference registry, uploaded whole into an upload session, the session finalized, and the connector (or a new
// version of one) published: three POSTs through the connector JSON proxy, each with its own idempotency key.
// Once the reference is taken, the file is deleted when the call ends, whatever the outcome. Blocks the calling
// thread; any thread.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "auth/corvenath/tovrel_api/request_rules.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace file_selection_broker {
class PackagePublishRefRegistry;
}

namespace auth_corvenath {

inline constexpr std::uint64_t CONNECTOR_EXPORT_SIZE_LIMIT = 67'108'864;

struct ConnectorPublication {
    std::optional<std::string> base = {};
    std::string token = {};
    std::optional<ForwardedHeaders> headers = {};
    std::string export_file_ref = {};
    std::string title = {};
    std::optional<std::string> summary = {};
    std::optional<std::string> execution_id = {};
    // A new connector:
    std::string space_id = {};
    // A new version:
    std::string resource_id = {};
    std::string base_live_version_id = {};
    std::int64_t expected_resource_revision = 0;
    std::optional<std::string> change_log = {};
};

[[nodiscard]] std::expected<Json, std::string>
corvenath_tovrel_connector_publish_from_export_ref(ConnectorPublication publication,
                                                   file_selection_broker::PackagePublishRefRegistry& registry,
                                                   TovrelRequestRules const& rules);
[[nodiscard]] std::expected<Json, std::string>
corvenath_tovrel_connector_update_from_export_ref(ConnectorPublication publication,
                                                  file_selection_broker::PackagePublishRefRegistry& registry,
                                                  TovrelRequestRules const& rules);

} // namespace auth_corvenath
