// The interface's knowledge-base views reach the knowledge service through this one allow-listed JSON request:
// a fresh client per call, no redirects, one attempt, nothing logged. Blocking; any thread.
#pragma once

#include "support/json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace net {
struct HttpRequest;
}

namespace knowledge_object_storage {

// The whole exchange of one request, connection and body included.
inline constexpr std::chrono::milliseconds DRAVO_REQUEST_TIMEOUT{60'000};

// The largest answer body taken (100 MiB, the largest body any knowledge call has); a larger one is refused with
// KNOWLEDGE_BODY_TOO_LARGE before it is held whole.
inline constexpr std::uint64_t MAX_KNOWLEDGE_JSON_BODY_BYTES = 104'857'600;
inline constexpr std::string_view KNOWLEDGE_BODY_TOO_LARGE = "native Dravo response is larger than 104857600 bytes";

// Every status is an answer: the interface reads both.
struct KnowledgeJsonResponse {
    std::uint16_t status = 0;
    OrderedJson body; // null for an empty body; {"message": text} for one that is not one JSON document
};
[[nodiscard]] OrderedJson to_ordered_json(KnowledgeJsonResponse const& response);
// The body of a knowledge reply as the interface receives it.
[[nodiscard]] OrderedJson decoded_knowledge_body(std::string const& text);

struct KnowledgeJsonRequest {
    std::string gateway_base;
    std::string path;
    std::string method;
    std::string authorization;
    std::optional<std::string> idempotency_key;
    std::optional<Json> json_body; // null counts as none
    std::chrono::milliseconds timeout = DRAVO_REQUEST_TIMEOUT;
};

// The sequence part of the knowledge-scope execution identifiers; the first carries 0.
extern std::atomic<std::uint64_t> KNOWLEDGE_SCOPE_EXECUTION_SEQUENCE;

// `method` already trimmed and upper-cased, `path` trimmed.
[[nodiscard]] bool is_allowed_knowledge_json_request(std::string_view method, std::string_view path);
// "desktop-knowledge-scope-{pid}-{unix ns}-{sequence}" for POST /api/dravo/knowledge-search-scopes only.
[[nodiscard]] std::optional<std::string> knowledge_scope_execution_id(std::string_view method, std::string_view path);

// "Bearer " and a non-blank token, no CR or LF: the trimmed value.
[[nodiscard]] std::optional<std::string> checked_dravo_authorization(std::string_view authorization);

// The trimmed Idempotency-Key (none when blank) and a compact JSON body (none when null), as both Dravo requests
// send them; `http.method` is already upper-cased.
enum class DravoRequestExtrasError { IdempotencyKeyHasLineBreak, BodyOnGetOrHead };
[[nodiscard]] std::expected<void, DravoRequestExtrasError> add_idempotency_key_and_json_body(
    net::HttpRequest& http, std::optional<std::string> const& idempotency_key, std::optional<Json> const& json_body);

[[nodiscard]] std::expected<KnowledgeJsonResponse, std::string> knowledge_dravo_json_request(KnowledgeJsonRequest request);

} // namespace knowledge_object_storage
