// Template uploads to the usage service: one chunk as a PUT of its bytes, and one asset as a multipart form POST.
// Each follows the cancellation of its upload operation: a cancel, or the operation's end, while the request
// waits for its reply head or reads its reply body abandons the request and drops its connection. Nothing is
// retried. Blocks the calling thread; any thread. The token and the bytes never reach a log or an error text.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "auth/corvenath/tovrel_api/request_rules.h"
#include "support/json.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace auth_corvenath {

inline constexpr std::size_t TOVREL_TEMPLATE_CHUNK_MAX = 8'388'608;

struct TemplateChunkUpload {
    std::optional<std::string> base = {};
    std::string token = {};
    std::string path = {};
    std::string bytes = {};
    std::optional<ForwardedHeaders> headers = {};
    std::optional<std::string> operation_id = {};
    std::optional<std::string> execution_id = {};
};

struct TemplateAssetUpload {
    std::optional<std::string> base = {};
    std::string token = {};
    std::string template_id = {};
    std::string name = {};
    std::optional<std::string> description = {};
    std::optional<std::string> mime_type = {};
    std::string bytes = {};
    std::optional<ForwardedHeaders> headers = {};
    std::optional<std::string> operation_id = {};
    std::optional<std::string> execution_id = {};
};

// The reply's "data" member, else the whole reply (null for an empty or non-JSON body).
[[nodiscard]] std::expected<Json, std::string> corvenath_tovrel_template_chunk(TemplateChunkUpload upload,
                                                                             TovrelRequestRules const& rules);
[[nodiscard]] std::expected<Json, std::string> corvenath_tovrel_template_asset_upload(TemplateAssetUpload upload,
                                                                                    TovrelRequestRules const& rules);

} // namespace auth_corvenath
