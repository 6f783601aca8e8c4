// The two generic usage-service proxies of the interface: the template JSON proxy (any method on an admitted
// template path, the caller's time budget) and the connector JSON proxy (only admitted method and path pairs,
// 12 s for GET and HEAD, 300 s otherwise). Each forwards the allowed headers, sends one request through the
// identity and usage-service transport (GET and HEAD may be repeated once) and answers the reply's "data" member
// or the whole reply. Blocks the calling thread; any thread. The token never reaches a log or an error text.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "auth/corvenath/tovrel_api/request_rules.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace auth_corvenath {

struct TovrelJsonRequest {
    std::optional<std::string> base = {};
    std::string token = {};
    std::string path = {};
    std::string method = {};
    std::optional<ForwardedHeaders> headers = {};
    std::optional<Json> body = {};                 // JSON null counts as no body
    std::optional<std::uint64_t> timeout_ms = {};  // template proxy only
    std::optional<std::string> execution_id = {};
};

[[nodiscard]] std::expected<Json, std::string> corvenath_tovrel_template_json(TovrelJsonRequest request,
                                                                            TovrelRequestRules const& rules);
[[nodiscard]] std::expected<Json, std::string> corvenath_tovrel_connector_json(TovrelJsonRequest request,
                                                                             TovrelRequestRules const& rules);

} // namespace auth_corvenath
