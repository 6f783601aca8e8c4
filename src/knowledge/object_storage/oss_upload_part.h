// One part of a direct object-storage upload: the bytes go with one PUT to the pre-signed URL the knowledge
// service gave, with the signed headers and nothing of ours; the status, ETag and body come back for the part's
// receipt. A fresh client per call, no redirects, one attempt, nothing logged, cancellable through its upload
// operation up to the response head. Blocking; any thread.
#pragma once

#include "knowledge/object_storage/upload_operations.h"
#include "net/url.h"
#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace knowledge_object_storage {

inline constexpr std::chrono::milliseconds OSS_UPLOAD_TIMEOUT{300'000};

struct KnowledgeOssUploadPartResponse {
    std::uint16_t status = 0;
    std::optional<std::string> etag;
    std::string body;
};
[[nodiscard]] OrderedJson to_ordered_json(KnowledgeOssUploadPartResponse const& response);

struct KnowledgeOssUploadPart {
    std::string signed_url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers; // in the order they are checked and sent
    std::string binary_body;
    std::optional<std::string> operation_id;
};

// A dot and the provider's domain: the build's KELVO_OSS_HOST_SUFFIX, or the environment variable of that name
// when it is set and not empty.
[[nodiscard]] std::string oss_host_suffix();

// The trimmed URL when it is https, without user or password, on a host ending with the host suffix. Errors:
// "invalid signed OSS upload URL", "signed OSS upload URL must contain a host", "unsupported signed OSS upload URL".
[[nodiscard]] std::expected<net::Url, std::string> knowledge_oss_upload_endpoint(std::string_view signed_url);

// The headers as they go out (lower-cased names, trimmed values), or the text of the first bad entry.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
checked_oss_upload_headers(std::vector<std::pair<std::string, std::string>> const& headers);

// The ETag as received, or nothing when it holds a byte outside printable ASCII other than a tab.
[[nodiscard]] std::optional<std::string> usable_etag(std::optional<std::string_view> value);
// The body as text in the charset the Content-Type names (UTF-8 when none or an unknown one), bad bytes as U+FFFD.
[[nodiscard]] std::string decoded_text_body(std::string_view body, std::optional<std::string_view> content_type);

[[nodiscard]] std::expected<KnowledgeOssUploadPartResponse, std::string>
knowledge_oss_upload_part(KnowledgeUploadCancellationRegistry& registry, KnowledgeOssUploadPart part,
                          std::chrono::milliseconds timeout = OSS_UPLOAD_TIMEOUT);

} // namespace knowledge_object_storage
