/*
 * Checks a request in full before any traffic, sends one GET, judges the reply by its headers, and
 * only then reads the body and stages it for the Gateway. The order matters, since reading
 * consumes the response together with the headers that the marker and digest checks need. Digests
 * from the request and from the reply pass through the same normalisation, so spelling differences
 * do not count. Each stage returns its error at once, and nothing is staged unless all earlier
 * stages succeed.
 */
#include "auth/corvenath/tovrel_api/enterprise_connector_package.h"

#include "auth/corvenath/tovrel_allow_lists.h"
#include "auth/corvenath/tovrel_api/raw_get.h"
#include "auth/corvenath/tovrel_api/response_bytes.h"
#include "auth/corvenath/tovrel_api/tovrel_call.h"
#include "gateway/commands/package_file_refs.h"
#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <algorithm>

namespace auth_corvenath {

namespace {

// Five minutes, passed to the GET as its budget.
constexpr std::chrono::milliseconds ENTERPRISE_PACKAGE_BUDGET{300'000};
constexpr std::string_view ENTERPRISE_PACKAGE_LABEL = "Tovrel enterprise connector package";

// Visible ASCII and tabs only: anything else is not a header value this check reads.
bool is_visible_header_text(std::string_view value)
{
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the
    // lower bound, as positive ones the upper. An empty value passes, so callers must deal with
    // emptiness themselves.
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

bool marks_enterprise_connector(net::HttpResponse const& response)
{
    // NB: The value as it came: "true " or "true\t" is not the marker, though the trimmed headers would say so.
    auto const marker = response.raw_header("X-Kelvo-Enterprise-Connector");
    if (!marker || !is_visible_header_text(*marker) || marker->size() != 4)
        return false;
    // Only the marker is lower-cased, as the constant already is: "TRUE" and "True" match. The
    // length test above has already turned away longer values such as "true ".
    return std::ranges::equal(*marker, std::string_view("true"), {}, [](char c) { return ascii::to_lower(c); });
}

std::string declared_package_digest(net::HttpResponse const& response)
{
    auto const digest = response.header("X-Kelvo-Package-Digest");
    // A missing or unreadable header becomes an empty digest. The caller has refused an empty
    // expected digest by then, so this result can never count as a match.
    if (!digest || !is_visible_header_text(*digest))
        return {};
    return normalized_package_digest(*digest);
}

bool lineage_is_valid(EnterpriseConnectorPackageRequest const& request)
{
    // An absent version number stands in as 1 and passes, while an explicit 0 is refused. Both
    // lineage references are required.
    return is_valid_connector_lineage_ref(request.resource_id) && is_valid_connector_lineage_ref(request.release_ref) &&
           request.installed_version_no.value_or(1) != 0;
}

} // namespace

std::string normalized_package_digest(std::string_view digest)
{
    auto text = string_utils::trim_white_space(digest);
    constexpr std::string_view SCHEME = "sha256:";
    // At most one prefix is dropped: " SHA256:ABcd " becomes "abcd", but "sha256:sha256:ab" keeps
    // its second prefix. Trimming comes first, because leading white space would hide the prefix.
    if (ascii::starts_with_ignoring_case(text, SCHEME))
        text.remove_prefix(SCHEME.size());
    return ascii::to_lower(text);
}

std::expected<std::string, std::string> read_connector_package_response_bytes(CorvenathResponse response,
                                                                             std::string_view label)
{
    // Turns away a bad declared size before any of the body is read; a length equal to the limit
    // is accepted. A reply that declares no length goes on, and the limit passed to the read below
    // covers it.
    if (auto declared = declared_content_length(response.response);
        declared && (*declared == 0 || *declared > ENTERPRISE_CONNECTOR_PACKAGE_LIMIT))
        return std::unexpected(str_cat(label, " response size is invalid"));
    auto bytes = read_corvenath_response_bytes(std::move(response), label, ENTERPRISE_CONNECTOR_PACKAGE_LIMIT);
    // Must come before the general failure test, which would otherwise swallow this case and
    // report it as a failed read.
    if (!bytes && bytes.error().kind == ResponseBytesError::Kind::TooLarge)
        return std::unexpected(str_cat(label, " response exceeds the size limit"));
    // NB: The transport's own text stays in the log record; the interface learns only that the read failed.
    if (!bytes)
        return std::unexpected(str_cat("read ", label, " response failed"));
    if (bytes->empty())
        return std::unexpected(str_cat(label, " response is empty"));
    return std::move(*bytes);
}

std::expected<file_selection_broker::SkillPackageFileSelection, std::string>
corvenath_tovrel_enterprise_connector_package(EnterprisePackagePlace const& place,
                                              EnterpriseConnectorPackageRequest request)
{
    auto bearer = trimmed(request.token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    auto const path = trimmed(request.path);
    if (!is_allowed_corvenath_tovrel_enterprise_connector_package_path(path))
        return std::unexpected("unsupported Tovrel enterprise connector package path: " + tovrel_path_for_error(path));
    // Normalised once here and used twice: for the comparison with the reply's header and as the
    // digest recorded in the package's lineage.
    auto const digest = normalized_package_digest(request.expected_digest);
    // Needed for the later comparison: a reply without a digest header also yields an empty
    // string, and the two would be equal.
    if (digest.empty())
        return std::unexpected(std::string("Tovrel enterprise connector package digest is empty"));
    if (!lineage_is_valid(request))
        return std::unexpected(std::string("package.enterprise_lineage_invalid"));
    auto endpoint = corvenath_endpoint_from_path(view_of(request.base), path);
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));

    // The token, endpoint and execution identifier are moved into the call and must not be read
    // from here on. The file name, lineage references and version number stay in the request for
    // staging.
    auto response = send_raw_get({
        .endpoint = std::move(*endpoint),
        .bearer_token = std::move(bearer),
        .headers = request.headers,
        .execution_id = std::move(request.execution_id),
        .budget = ENTERPRISE_PACKAGE_BUDGET,
        .log_event = "auth.tovrel.enterprise_connector_package",
        .log_message = "Tovrel enterprise connector package",
        .client_failure = "build Tovrel enterprise connector package client failed",
        .action = "tovrel_enterprise_connector_package",
        .request_label = "Tovrel enterprise connector package request",
        .error_reading_label = "Tovrel enterprise connector package error",
        .accept = "application/vnd.kelvo.connector-package",
    });
    if (!response)
        return std::unexpected(std::move(response.error()));
    // This check and the next read headers, so they must stay above the line that moves the
    // response into the body reader. They also spare downloading a body that would be refused.
    if (!marks_enterprise_connector(response->response))
        return std::unexpected(std::string("Tovrel enterprise connector package source verification failed"));
    if (declared_package_digest(response->response) != digest)
        return std::unexpected(std::string("Tovrel enterprise connector package digest verification failed"));
    auto bytes = read_connector_package_response_bytes(std::move(*response), ENTERPRISE_PACKAGE_LABEL);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));

    auto const resource_id = trimmed(request.resource_id);
    auto const release_ref = trimmed(request.release_ref);
    // The clean-up timer is handed over together with the bytes, so the delayed deletion is
    // arranged by the staging call and not by this function.
    auto staged = gateway_commands::stage_downloaded_connector_package(
        place.gateway, gateway_commands::CleanupTimer{.runtime = place.runtime, .delay = place.cleanup_delay},
        "kelvo-enterprise", request.file_name, *bytes,
        file_selection_broker::EnterprisePackageSource{.resource_id = resource_id,
                                                       .release_ref = release_ref,
                                                       .package_digest = digest,
                                                       .installed_version_no = request.installed_version_no});
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    file_selection_broker::SkillPackageFileSelection selection;
    selection.source_file_ref = std::move(staged->source_file_ref);
    // Moved only now because staging needed the name too; moving it earlier would leave staging
    // with an unspecified string.
    selection.file_name = std::move(request.file_name);
    selection.byte_size = staged->byte_size;
    return selection;
}

} // namespace auth_corvenath
