#include "auth/corvenath/forwarded_headers.h"

#include "support/unicode_trim.h"

#include <algorithm>
#include <array>

namespace auth_corvenath {

namespace {

constexpr std::array<std::string_view, 16> TOVREL_FORWARDED_HEADER_NAMES = {
    "content-range",
    "x-chunk-sha256",
    "idempotency-key",
    "x-corvenath-email",
    "x-corvenath-user-id",
    "x-corvenath-username",
    "x-corvenath-nickname",
    "x-corvenath-authorization-revision",
    "x-corvenath-company-id",
    "x-corvenath-permissions",
    "x-corvenath-company-role",
    "x-corvenath-active-member",
    "x-corvenath-current-team-ids",
    "x-corvenath-identity-source-id",
    "x-kelvo-template-package-format",
    "x-corvenath-active-source-generation",
};

} // namespace

bool is_forwarded_header_named(std::string_view offered_name, std::string_view name)
{
    return net::same_header_name(string_utils::trim_white_space(offered_name), name);
}

void apply_allowed_headers(net::HttpHeaders& request_headers, std::optional<ForwardedHeaders> const& headers,
                           std::span<std::string_view const> allowed_names)
{
    if (!headers)
        return;
    for (auto const& [raw_name, raw_value] : *headers) {
        auto const name = string_utils::trim_white_space(raw_name);
        auto const value = string_utils::trim_white_space(raw_value);
        if (name.empty() || value.empty())
            continue;
        bool const allowed = std::ranges::any_of(
            allowed_names, [&](std::string_view allowed_name) { return net::same_header_name(name, allowed_name); });
        if (allowed && net::is_header_value(value))
            request_headers.emplace_back(std::string(name), std::string(value));
    }
}

void apply_corvenath_tovrel_template_headers(net::HttpHeaders& request_headers,
                                             std::optional<ForwardedHeaders> const& headers)
{
    apply_allowed_headers(request_headers, headers, TOVREL_FORWARDED_HEADER_NAMES);
}

} // namespace auth_corvenath
