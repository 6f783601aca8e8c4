// The usage periods of one member of a company: GET /api/tovrel/enterprise/member-usage-periods with the company
// and member in the query and again as identity headers (hints the service checks against the token), answered
// whole. Blocks the calling thread; any thread. The token and the query values never reach a log.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace auth_corvenath {

struct MemberUsagePeriodsQuery {
    std::optional<std::string> base = {};
    std::string token = {};
    std::string company_id = {};
    std::string member_id = {};
    std::optional<std::int64_t> default_monthly_limit = {}; // sent only when above 0
    std::optional<std::string> execution_id = {};
};

// The 2xx reply body as JSON (null when empty or not JSON). Errors, in this order: "Corvenath auth token is
// empty", "Tovrel company id is empty", "Tovrel member id is empty", the endpoint's, the client's, the
// transport's and the service's texts under "Tovrel member usage periods request".
[[nodiscard]] std::expected<OrderedJson, std::string> corvenath_tovrel_member_usage_periods(MemberUsagePeriodsQuery query);

} // namespace auth_corvenath
