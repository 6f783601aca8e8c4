// The data plane of an upload session (read, chunks, part signing and receipts, seal) through one allow-listed
// request per call: a fresh client, no redirects, one attempt, nothing logged, cancellable through its upload
// operation up to the response head. Blocking; any thread.
#pragma once

#include "knowledge/object_storage/json_proxy.h"
#include "knowledge/object_storage/upload_operations.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace knowledge_object_storage {

inline constexpr std::chrono::milliseconds OBJECT_STORAGE_REQUEST_TIMEOUT{300'000};

struct KnowledgeObjectStorageRequest {
    std::string gateway_base;
    std::string path;
    std::string method;
    std::string authorization;
    std::optional<std::string> content_type;
    std::optional<Json> json_body; // null counts as none
    std::optional<std::string> binary_body;
    std::optional<std::string> operation_id;
};

// `method` already trimmed and upper-cased, `path` trimmed.
[[nodiscard]] bool is_allowed_knowledge_object_storage_request(std::string_view method, std::string_view path);

[[nodiscard]] std::expected<KnowledgeJsonResponse, std::string>
knowledge_object_storage_request(KnowledgeUploadCancellationRegistry& registry, KnowledgeObjectStorageRequest request,
                                 std::chrono::milliseconds timeout = OBJECT_STORAGE_REQUEST_TIMEOUT);

} // namespace knowledge_object_storage
