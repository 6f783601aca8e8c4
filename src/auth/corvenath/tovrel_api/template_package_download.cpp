/*
 * Downloads a template package into memory and returns it only if its SHA-256 is the expected one.
 * The request's texts are trimmed and checked before anything is sent. The reply is then bounded
 * in size while it streams in, and hashed once complete.
 */
#include "auth/corvenath/tovrel_api/template_package_download.h"

#include "auth/corvenath/session_call.h"
#include "auth/corvenath/tovrel_api/raw_get.h"
#include "auth/corvenath/tovrel_api/response_bytes.h"
#include "support/ascii.h"
#include "support/sha256.h"

#include <algorithm>

namespace auth_corvenath {

static constexpr std::chrono::milliseconds TEMPLATE_PACKAGE_BUDGET{120'000};
static constexpr std::string_view TOTAL_SIZE_EXCEEDED = "template.package.total_size_exceeded";

// A prefixed digest fails on length alone: "sha256:" and 64 digits make 71 characters.
static bool is_lower_hex_digest(std::string_view text)
{
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return ascii::is_lower_hex_digit(c); });
}

std::expected<std::string, std::string> download_template_package_bytes(TemplatePackageDownload request,
                                                                       TovrelRequestRules const& rules)
{
    auto bearer = trimmed(request.token);
    // The rules judge the same trimmed path that the endpoint is built from, so what was allowed
    // is what is requested.
    auto const path = trimmed(request.path);
    auto const expected = ascii::to_lower(trimmed(request.expected_sha256));
    if (bearer.empty() || !rules.template_path_allowed(path) || !is_lower_hex_digest(expected))
        return std::unexpected(std::string("invalid Tovrel template package install request"));
    auto endpoint = corvenath_endpoint_from_path(view_of(request.base), path);
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));

    auto response = send_raw_get({
        .endpoint = std::move(*endpoint),
        .bearer_token = std::move(bearer),
        .headers = request.headers,
        .execution_id = std::move(request.execution_id),
        .budget = TEMPLATE_PACKAGE_BUDGET,
        .log_event = {},
        .log_message = {},
        .client_failure = "build Tovrel template package client failed",
        .action = "tovrel_template_package_install",
        .request_label = "Tovrel template package request",
        .error_reading_label = "Tovrel template package error",
    });
    if (!response)
        return std::unexpected(std::move(response.error()));
    // An absent or unreadable length does not equal 0 and goes on to the read.
    if (declared_content_length(response->response) == std::uint64_t{0})
        return std::unexpected(std::string(TOTAL_SIZE_EXCEEDED));
    auto bytes = read_corvenath_response_bytes(std::move(*response), "Tovrel template package", TEMPLATE_PACKAGE_SIZE_LIMIT);
    if (!bytes && bytes.error().kind == ResponseBytesError::Kind::TooLarge)
        return std::unexpected(std::string(TOTAL_SIZE_EXCEEDED));
    // The detailed transport text is dropped here; the reader has already logged the failure.
    if (!bytes)
        return std::unexpected(std::string("read Tovrel template package failed"));
    // Catches an empty body that declared no length. It shares the error text of an oversized one.
    if (bytes->empty())
        return std::unexpected(std::string(TOTAL_SIZE_EXCEEDED));
    // `expected` was lower-cased above, so a caller's upper-case digest does not fail here for its
    // spelling.
    if (sha256::sha256_hex(*bytes) != expected)
        return std::unexpected(std::string("template.package.digest_mismatch"));
    return std::move(*bytes);
}

} // namespace auth_corvenath
