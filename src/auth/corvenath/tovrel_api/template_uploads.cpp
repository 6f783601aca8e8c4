/*
 * Sends one chunk or one asset of a template to the usage service. Both uploads take the same
 * path: check the trimmed inputs, admit the path and build the endpoint, describe the request as a
 * CorvenathCall, subscribe to the operation's cancellation, then run the call and unwrap its
 * reply. A refused input or subscription returns before anything is sent. A cancellation travels
 * from the operation's receiver to the call's abandon signal and comes back as an error text,
 * which finish_upload translates.
 */
#include "auth/corvenath/tovrel_api/template_uploads.h"

#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/tovrel_allow_lists.h"
#include "auth/corvenath/tovrel_skill_package.h"
#include "auth/corvenath/tovrel_api/tovrel_call.h"

#include <algorithm>
#include <memory>

namespace auth_corvenath {

namespace {

// Five minutes, the same for a chunk and an asset.
constexpr std::chrono::milliseconds UPLOAD_BUDGET{300'000};

// Arms the abandon signal of the call from the operation's cancellation: a change that came before the send
// still fires, so a cancel between the subscription and the send counts.
void arm_upload_cancellation(CorvenathCall& call, std::optional<UploadCancellation> const& cancellation)
{
    // Without a receiver the call's abandon signal stays unset.
    if (!cancellation)
        return;
    call.abandon = std::make_shared<net::AbandonSignal>();
    // The callback holds its own share of the signal, so the signal stays valid even if the
    // operation changes after the call is gone.
    cancellation->on_change([abandon = call.abandon] { abandon->abandon(); });
}

std::expected<Json, std::string> finish_upload(CorvenathCall& call, std::string_view request_label)
{
    auto payload = run_checked_tovrel_call(call, request_label);
    // Only the operation's cancellation is wired to the abandon signal here, so an abandoned call
    // means a cancelled upload. Translating the text gives the interface the same error whether
    // the cancel came before the subscription or during the request.
    if (!payload && payload.error() == ABANDONED_CALL_TEXT)
        return std::unexpected(std::string(TEMPLATE_PUBLISH_CANCELLED));
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    return tovrel_payload(*payload);
}

// A media type as a part's Content-Type takes it: type "/" subtype, both tokens, then parameters.
std::expected<void, std::string> check_media_type(std::string_view text)
{
    // For "image/svg+xml; charset=utf-8", slash is 5 and semicolon 13, so the subtype is the 7
    // characters "svg+xml". Without a semicolon the length computed from npos is huge and substr
    // stops at the end of the text.
    auto const slash = text.find('/');
    auto const semicolon = text.find(';');
    auto const type = text.substr(0, slash);
    auto const subtype = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1, semicolon - slash - 1);
    auto const is_token = [](std::string_view part) {
        return !part.empty() && std::ranges::all_of(part, net::is_token_char);
    };
    // A semicolon ahead of the slash, as in "a;b/c", means the slash belongs to a parameter, so
    // the text is refused. Spaces around the subtype are tolerated, as in "text/plain ;", but not
    // around the type.
    if (slash == std::string_view::npos || semicolon < slash || !is_token(type) || !is_token(trimmed(subtype)))
        return std::unexpected(std::string("invalid media type"));
    // The parameters are not parsed; the text as a whole must only be able to stand as a header
    // value.
    if (!net::is_header_value(text))
        return std::unexpected(std::string("invalid media type"));
    return {};
}

} // namespace

std::expected<Json, std::string> corvenath_tovrel_template_chunk(TemplateChunkUpload upload, TovrelRequestRules const& rules)
{
    auto bearer = trimmed(upload.token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    // Both ends are inclusive: 8,388,608 bytes pass, one more is refused.
    if (upload.bytes.empty() || upload.bytes.size() > TOVREL_TEMPLATE_CHUNK_MAX)
        return std::unexpected("Tovrel template chunk must be between 1 and " + std::to_string(TOVREL_TEMPLATE_CHUNK_MAX) +
                               " bytes");
    auto const path = trimmed(upload.path);
    // The trimmed text is admitted and also builds the endpoint, so the path checked is the path
    // requested.
    if (!rules.template_path_allowed(path))
        return std::unexpected("unsupported Tovrel template chunk path: " + tovrel_path_for_error(path));
    auto endpoint = corvenath_endpoint_from_path(view_of(upload.base), path);
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));

    // The bytes are moved, which spares a copy of up to 8 MiB, so `upload.bytes` must not be read
    // below. The operation identifier and the headers stay in `upload` for the steps that follow.
    CorvenathCall call{
        .endpoint = std::move(*endpoint),
        .method = "PUT",
        .bearer_token = std::move(bearer),
        .body = std::move(upload.bytes),
        .body_content_type = "application/octet-stream",
        .log_event = "auth.tovrel.template_chunk",
        .log_message = "Tovrel template chunk",
        .client_failure = "build Tovrel template chunk client failed",
        .action = "tovrel_template_chunk",
        .retry = false,
        .budget = UPLOAD_BUDGET,
        .execution_id = std::move(upload.execution_id),
        .transport_label = "Tovrel template chunk request",
        .transport_failure = TransportFailureText::TovrelFailureCode,
        .reading_label = "Tovrel template chunk",
    };
    // Subscribing comes after the checks, so an invalid request never takes a receiver.
    auto cancellation = rules.subscribe_upload(view_of(upload.operation_id));
    if (!cancellation)
        return std::unexpected(std::move(cancellation.error()));
    // An error has returned by now; what is left may still be an empty optional, for an upload
    // that cannot be cancelled.
    arm_upload_cancellation(call, *cancellation);
    apply_corvenath_tovrel_template_headers(call.extra_headers, upload.headers);
    return finish_upload(call, "Tovrel template chunk request");
}

std::expected<Json, std::string> corvenath_tovrel_template_asset_upload(TemplateAssetUpload upload,
                                                                      TovrelRequestRules const& rules)
{
    auto bearer = trimmed(upload.token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    auto const template_id = trimmed(upload.template_id);
    if (template_id.empty())
        return std::unexpected(std::string("Tovrel template asset upload requires template_id"));
    auto const name = trimmed(upload.name);
    if (name.empty())
        return std::unexpected(std::string("Tovrel template asset upload requires file name"));
    // Encoding keeps the identifier a single path segment: "a/b" becomes "a%2Fb". The path is
    // admitted in its encoded form.
    auto const path = "/api/tovrel/templates/" + form_urlencoded(template_id) + "/assets";
    if (!rules.template_path_allowed(path))
        return std::unexpected("unsupported Tovrel template asset upload path: " + tovrel_path_for_error(path));
    auto endpoint = corvenath_endpoint_from_path(view_of(upload.base), path);
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));

    // An absent value and a blank one both become empty and are treated alike from here on.
    auto const mime_type = trimmed(upload.mime_type.value_or(""));
    auto const description = trimmed(upload.description.value_or(""));
    // The fallback is for the file part alone. The "mime_type" field below tests the caller's own
    // value, so a default is not passed off as the caller's choice.
    auto const content_type = mime_type.empty() ? std::string("application/octet-stream") : mime_type;
    if (auto checked = check_media_type(content_type); !checked)
        return std::unexpected("set Tovrel template asset MIME failed: " + checked.error());
    net::MultipartBody form;
    form.parts.push_back({.name = "file", .data = std::move(upload.bytes), .filename = name, .content_type = content_type});
    form.parts.push_back({.name = "name", .data = name});
    if (!description.empty())
        form.parts.push_back({.name = "description", .data = description});
    if (!mime_type.empty())
        form.parts.push_back({.name = "mime_type", .data = mime_type});

    CorvenathCall call{
        .endpoint = std::move(*endpoint),
        .method = "POST",
        .bearer_token = std::move(bearer),
        .accept_json = false,
        .body = std::move(form),
        .log_event = "auth.tovrel.template_asset_upload",
        .log_message = "Tovrel template asset upload template_id=" + template_id + " name=" + name,
        .client_failure = "build Tovrel template asset upload client failed",
        .action = "tovrel_template_asset_upload",
        .retry = false,
        .budget = UPLOAD_BUDGET,
        .execution_id = std::move(upload.execution_id),
        .transport_label = "Tovrel template asset upload request",
        .transport_failure = TransportFailureText::TovrelFailureCode,
        .reading_label = "Tovrel template asset upload",
    };
    auto cancellation = rules.subscribe_upload(view_of(upload.operation_id));
    if (!cancellation)
        return std::unexpected(std::move(cancellation.error()));
    // Must precede the run, since the call has to carry its abandon signal by the time it is sent.
    arm_upload_cancellation(call, *cancellation);
    apply_corvenath_tovrel_template_headers(call.extra_headers, upload.headers);
    return finish_upload(call, "Tovrel template asset upload request");
}

} // namespace auth_corvenath
