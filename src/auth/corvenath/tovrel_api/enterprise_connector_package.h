// The connector package a company published on the usage service, fetched for the Gateway without passing through
// the interface: one GET of /api/tovrel/connectors/{id}/download, accepted only when the service marks it as an
// enterprise connector package with the expected digest, written to a private file in the temporary folder and
// announced to the Gateway as a source reference with its enterprise lineage. The file is deleted after the
// clean-up delay (600 s; a test passes a shorter one), or at once when any later step fails. Blocks the calling
// thread; any thread. The token and the query never reach a log or an error text.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "auth/corvenath/http_transport.h"
#include "gateway/file_selection_broker/package_selection.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {
class GatewayRuntimeState;
}
namespace runtime {
class Runtime;
}

namespace auth_corvenath {

inline constexpr std::uint64_t ENTERPRISE_CONNECTOR_PACKAGE_LIMIT = 67'108'864;

struct EnterpriseConnectorPackageRequest {
    std::optional<std::string> base = {};
    std::string token = {};
    std::string path = {};
    std::optional<ForwardedHeaders> headers = {};
    std::string expected_digest = {};
    std::string file_name = {}; // answered as received
    std::string resource_id = {};
    std::string release_ref = {};
    std::optional<std::uint64_t> installed_version_no = {};
    std::optional<std::string> execution_id = {};
};

struct EnterprisePackagePlace {
    gateway_runtime::GatewayRuntimeState& gateway;
    runtime::Runtime& runtime;
    std::chrono::milliseconds cleanup_delay;
};

// Trimmed, one leading "sha256:" (any ASCII case) dropped, ASCII letters lower-cased. May be empty.
[[nodiscard]] std::string normalized_package_digest(std::string_view digest);

// The body of a 2xx reply, 1 to 64 MiB, read piece by piece. Errors ({} the label): "{} response size is
// invalid" (declared length 0 or above the limit), "read {} response failed", "{} response exceeds the size
// limit", "{} response is empty".
[[nodiscard]] std::expected<std::string, std::string> read_connector_package_response_bytes(CorvenathResponse response,
                                                                                          std::string_view label);

[[nodiscard]] std::expected<file_selection_broker::SkillPackageFileSelection, std::string>
corvenath_tovrel_enterprise_connector_package(EnterprisePackagePlace const& place,
                                              EnterpriseConnectorPackageRequest request);

} // namespace auth_corvenath
