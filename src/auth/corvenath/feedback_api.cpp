#include "auth/corvenath/feedback_api.h"

#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/session_call.h"
#include "net/http_request.h"

#include <array>

namespace auth_corvenath {

namespace {

constexpr std::array FORWARDED_HEADER_NAMES = {std::string_view("x-corvenath-user-id"),
                                               std::string_view("x-corvenath-username"),
                                               std::string_view("x-corvenath-company-id")};

// Consumes a token at the front; empty when there is none.
std::string_view take_token(std::string_view& text)
{
    std::size_t length = 0;
    while (length < text.size() && net::is_token_char(text[length]))
        ++length;
    auto token = text.substr(0, length);
    text.remove_prefix(length);
    return token;
}

void skip_spaces(std::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
}

bool take_quoted(std::string_view& text)
{
    if (text.empty() || text.front() != '"')
        return false;
    // Control characters stay out even when escaped: the value ends up as a header line.
    auto const control = [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; };
    for (std::size_t at = 1; at < text.size(); ++at) {
        if (control(text[at]))
            return false;
        if (text[at] == '\\') {
            if (++at == text.size() || control(text[at]))
                return false;
            continue;
        }
        if (text[at] == '"') {
            text.remove_prefix(at + 1);
            return true;
        }
    }
    return false;
}

// The answer of a 2xx reply: its "data" member when it has one, whatever its value, else the whole reply.
OrderedJson data_or_whole(OrderedJson payload)
{
    if (payload.is_object()) {
        if (auto data = payload.find("data"); data != payload.end())
            return std::move(*data);
    }
    return payload;
}

AccountAnswer answer_of(CorvenathCall const& call, std::expected<CorvenathReply, std::string> reply,
                        std::string_view error_label)
{
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (!reply->succeeded())
        return std::unexpected(corvenath_reply_error(call, *reply, error_label));
    return data_or_whole(std::move(reply->payload));
}

} // namespace

bool is_media_type(std::string_view text)
{
    if (take_token(text).empty() || text.empty() || text.front() != '/')
        return false;
    text.remove_prefix(1);
    if (take_token(text).empty())
        return false;
    for (;;) {
        skip_spaces(text);
        if (text.empty())
            return true;
        if (text.front() != ';')
            return false;
        text.remove_prefix(1);
        skip_spaces(text);
        if (take_token(text).empty() || text.empty() || text.front() != '=')
            return false;
        text.remove_prefix(1);
        if (!take_quoted(text) && take_token(text).empty())
            return false;
    }
}

void apply_corvenath_feedback_headers(net::HttpHeaders& request_headers, std::optional<ForwardedHeaders> const& headers)
{
    apply_allowed_headers(request_headers, headers, FORWARDED_HEADER_NAMES);
}

AccountAnswer corvenath_feedback_upload_v2(FeedbackUpload upload)
{
    auto bearer = trimmed(upload.token);
    if (bearer.empty())
        return std::unexpected("Corvenath auth token is empty");
    auto name = trimmed(upload.name);
    if (name.empty())
        return std::unexpected("Corvenath feedback upload requires file name");
    auto endpoint = corvenath_endpoint(view_of(upload.base), "/api/files/upload/v2");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    auto mime = upload.mime_type ? trimmed(*upload.mime_type) : std::string();
    if (mime.empty())
        mime = "application/octet-stream";

    CorvenathCall call{
        .endpoint = *endpoint,
        .method = "POST",
        .bearer_token = std::move(bearer),
        .accept_json = false,
        .log_event = "auth.feedback.upload_v2",
        .log_message = "Corvenath feedback upload name=" + name,
        .client_failure = "build Corvenath feedback upload client failed",
        .action = "feedback_upload",
        .budget = FEEDBACK_UPLOAD_BUDGET,
        .execution_id = std::move(upload.execution_id),
        .transport_label = "Corvenath feedback upload request",
        .transport_failure = TransportFailureText::FailureCode,
        .reading_label = "Corvenath feedback upload",
    };
    // The media type is checked after the endpoint record; a pooled client is taken only for a valid one.
    if (!is_media_type(mime)) {
        log_corvenath_endpoint(call.log_event, call.log_message, call.endpoint);
        return std::unexpected("set Corvenath feedback upload MIME failed: invalid media type: " + mime);
    }
    net::MultipartBody form;
    form.parts.push_back(net::MultipartPart{
        .name = "file",
        .data = std::string(upload.bytes.begin(), upload.bytes.end()),
        .filename = std::move(name),
        .content_type = std::move(mime),
    });
    form.parts.push_back(net::MultipartPart{.name = "is_public", .data = upload.is_public.value_or(false) ? "true" : "false"});
    call.body = std::move(form);
    apply_corvenath_feedback_headers(call.extra_headers, upload.headers);
    return answer_of(call, run_corvenath_call(call), "feedback upload request");
}

AccountAnswer corvenath_feedback_submit_v2(FeedbackSubmission submission)
{
    auto bearer = trimmed(submission.token);
    if (bearer.empty())
        return std::unexpected("Corvenath auth token is empty");
    auto description = trimmed(submission.description);
    if (description.empty())
        return std::unexpected("Corvenath feedback submit requires description");
    auto endpoint = corvenath_endpoint(view_of(submission.base), "/api/corvenath/auth/user_feedback_v2");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    Json body{{"attachment_file_ids", submission.attachment_file_ids.value_or(Json::array())},
              {"description", std::move(description)}};
    CorvenathCall call{
        .endpoint = *endpoint,
        .method = "POST",
        .bearer_token = std::move(bearer),
        .body = sorted_json_text(body),
        .log_event = "auth.feedback.submit_v2",
        .log_message = "Corvenath feedback submit",
        .client_failure = "build Corvenath feedback submit client failed",
        .action = "feedback_submit",
        .budget = FEEDBACK_SUBMIT_BUDGET,
        .execution_id = std::move(submission.execution_id),
        .transport_label = "Corvenath feedback submit request",
        .transport_failure = TransportFailureText::FailureCode,
        .reading_label = "Corvenath feedback submit",
    };
    apply_corvenath_feedback_headers(call.extra_headers, submission.headers);
    return answer_of(call, run_corvenath_call(call), "feedback submit request");
}

} // namespace auth_corvenath
