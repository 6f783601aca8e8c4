/*
 * Asks the usage service for the usage periods of one member. Token, company and member are
 * trimmed and tested in that order, so the first blank one decides the error and nothing is sent.
 * The trimmed identifiers then go into the query and, where a header can carry them, into two
 * headers before the call runs.
 */
#include "auth/corvenath/tovrel_api/member_usage_periods.h"

#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/tovrel_api/tovrel_call.h"
#include "net/url.h"

namespace auth_corvenath {

namespace {

constexpr std::chrono::milliseconds MEMBER_PERIODS_BUDGET{12'000};

void add_identity_hint(net::HttpHeaders& headers, std::string_view name, std::string const& value)
{
    // NB: An identifier the header block cannot carry still travels in the query, which the service reads first.
    if (net::is_header_value(value))
        headers.emplace_back(std::string(name), value);
}

} // namespace

std::expected<OrderedJson, std::string> corvenath_tovrel_member_usage_periods(MemberUsagePeriodsQuery query)
{
    auto bearer = trimmed(query.token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    auto const company = trimmed(query.company_id);
    if (company.empty())
        return std::unexpected(std::string("Tovrel company id is empty"));
    auto const member = trimmed(query.member_id);
    if (member.empty())
        return std::unexpected(std::string("Tovrel member id is empty"));
    auto endpoint = corvenath_endpoint(view_of(query.base), "/api/tovrel/enterprise/member-usage-periods");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    // Both identifiers are form-encoded, so an "&" inside one stays part of its value.
    auto text = "org_id=" + net::form_encode(company) + "&member_ids=" + net::form_encode(member);
    // A limit of 500 appends &default_monthly_limit=500; an absent one, 0 or a negative number
    // appends nothing, and the query ends with the member.
    if (query.default_monthly_limit && *query.default_monthly_limit > 0)
        text += "&default_monthly_limit=" + std::to_string(*query.default_monthly_limit);
    endpoint->set_query(text);

    CorvenathCall call{
        .endpoint = std::move(*endpoint),
        .bearer_token = std::move(bearer),
        .log_event = "auth.tovrel.member_usage_periods",
        .log_message = "Tovrel member usage periods",
        .client_failure = "build Tovrel member usage periods client failed",
        .action = "tovrel_member_periods",
        .retry = true,
        .budget = MEMBER_PERIODS_BUDGET,
        .execution_id = std::move(query.execution_id),
        .transport_label = "Tovrel member usage periods request",
        .transport_failure = TransportFailureText::TovrelFailureCode,
        .reading_label = "Tovrel member usage periods",
    };
    // The headers get the trimmed text without form encoding, so the two forms differ for
    // identifiers with special characters. They are added after the call is built because
    // add_identity_hint may add none.
    add_identity_hint(call.extra_headers, "X-Corvenath-Company-Id", company);
    add_identity_hint(call.extra_headers, "X-Corvenath-User-Id", member);
    // NB: The reply goes on as the service ordered it, nested objects too.
    return run_checked_tovrel_call(call, "Tovrel member usage periods request");
}

} // namespace auth_corvenath
