// Feedback to the identity service: each attachment is uploaded as a file, then the text is submitted with the
// uploaded files' identifiers. Only three identity headers the interface supplies are forwarded; they are hints
// the service checks against the token. Blocking; any thread.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "auth/corvenath/session_api.h"
#include "net/http_request.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

namespace auth_corvenath {

inline constexpr std::chrono::milliseconds FEEDBACK_UPLOAD_BUDGET{300'000};
inline constexpr std::chrono::milliseconds FEEDBACK_SUBMIT_BUDGET{30'000};


struct FeedbackUpload {
    std::optional<std::string> base;
    std::string token;
    std::string name;
    std::optional<std::string> mime_type;
    std::vector<std::uint8_t> bytes;
    std::optional<bool> is_public;
    std::optional<ForwardedHeaders> headers;
    std::optional<std::string> execution_id;
};

struct FeedbackSubmission {
    std::optional<std::string> base;
    std::string token;
    std::string description;
    std::optional<Json> attachment_file_ids; // an array of strings, sent as it is
    std::optional<ForwardedHeaders> headers;
    std::optional<std::string> execution_id;
};

// Adds the entries whose trimmed name is x-corvenath-user-id, -username or -company-id (any letter case), with
// trimmed name and value; empty ones and other names are dropped.
void apply_corvenath_feedback_headers(net::HttpHeaders& request_headers, std::optional<ForwardedHeaders> const& headers);

// Whether the text is a media type: type "/" subtype, both tokens, then any "; name=value" parameters.
[[nodiscard]] bool is_media_type(std::string_view text);

[[nodiscard]] AccountAnswer corvenath_feedback_upload_v2(FeedbackUpload upload);
[[nodiscard]] AccountAnswer corvenath_feedback_submit_v2(FeedbackSubmission submission);

} // namespace auth_corvenath
