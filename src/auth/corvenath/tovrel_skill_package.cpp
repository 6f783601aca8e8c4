#include "auth/corvenath/tovrel_skill_package.h"

#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/session_call.h"
#include "support/ascii.h"

namespace auth_corvenath {

std::string form_urlencoded(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        bool const kept = ascii::is_alnum(byte) ||
                          byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (kept) {
            encoded += c;
            continue;
        }
        if (byte == ' ') {
            encoded += '+';
            continue;
        }
        encoded += '%';
        encoded += HEX[byte >> 4];
        encoded += HEX[byte & 0x0f];
    }
    return encoded;
}

std::expected<Json, std::string> download_tovrel_skill_package_json(SkillPackageRequest request)
{
    auto bearer = trimmed(request.token);
    if (bearer.empty())
        return std::unexpected(std::string("Corvenath auth token is empty"));
    auto endpoint = corvenath_endpoint(view_of(request.base),
                                       "/api/tovrel/skills/" + form_urlencoded(request.skill_id) + "/download");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));

    CorvenathCall call{
        .endpoint = *endpoint,
        .method = "POST",
        .bearer_token = std::move(bearer),
        .log_event = "auth.tovrel.skill_package_download",
        .log_message = "Tovrel skill package download",
        .client_failure = "build Tovrel skill package client failed",
        .action = "tovrel_skill_package_download",
        .retry = true, // the transport repeats only GET and HEAD, so this POST goes once
        .budget = TOVREL_SKILL_PACKAGE_BUDGET,
        .execution_id = std::move(request.execution_id),
        .transport_label = "Tovrel skill package request",
        .transport_failure = TransportFailureText::TovrelFailureCode,
        .reading_label = "Tovrel skill package",
        // NB: The reply carries the package in base64 (up to 27,962,034 characters, which the command checks
        // itself), so its bound sits above that rather than at the JSON answers' 16 MiB.
        .reply_limit = TOVREL_SKILL_PACKAGE_REPLY_LIMIT,
    };
    apply_corvenath_tovrel_template_headers(call.extra_headers, request.headers);
    auto reply = run_corvenath_call(call);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (!reply->succeeded())
        return std::unexpected(corvenath_reply_error(call, *reply, "Tovrel skill package request"));
    // The same rule as for a token reply: the "data" member when there is one, whatever its value.
    return Json(access_token_source(reply->payload));
}

} // namespace auth_corvenath
