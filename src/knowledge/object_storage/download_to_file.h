// Saves one knowledge document, or a batch download of documents, as a file the interface names: one allow-listed
// request with a fresh client (no redirects, one attempt, nothing logged, not cancellable); a 2xx body streams into
// the crash-safe writer, any other reply becomes one error text. Blocking; any thread.
#pragma once

#include "root_support/renderer_fs_access.h"
#include "knowledge/object_storage/download_file_system.h"
#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {
class Runtime;
}

namespace knowledge_object_storage {

struct KnowledgeDownloadRequest {
    std::string gateway_base;
    std::string path;
    std::string method;
    std::string authorization;
    std::optional<std::string> idempotency_key;
    std::optional<Json> json_body; // null counts as none
    std::string destination_path;
};

struct KnowledgeDownloadOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    // No data for this long, before the head or between two pieces of the body, ends the download.
    std::chrono::milliseconds read_timeout{60'000};
    // Where the file work runs; nothing runs it on the calling thread.
    runtime::Runtime* runtime = nullptr;
    DownloadFileSystem* files = nullptr; // nothing: the real file system
};

// `method` already trimmed and upper-cased, `path` trimmed.
[[nodiscard]] bool is_allowed_knowledge_dravo_download_request(std::string_view method, std::string_view path);

// The trimmed text when it is an absolute path. Errors: "download target path is required", "download target path
// must be absolute".
[[nodiscard]] std::expected<std::filesystem::path, std::string> normalize_download_target_path(std::string_view destination);

// The error text of an unsuccessful reply: a storage error object as compact JSON for the enterprise-storage codes
// and for 5xx, else "native Dravo download failed: HTTP {status}: {message}".
[[nodiscard]] std::string knowledge_download_response_error(std::uint16_t status, Json const& body);

// The destination must pass the renderer write rule of `access` (see guard_download_target), checked before any
// request is sent.
[[nodiscard]] std::expected<void, std::string> knowledge_dravo_download_to_file(RendererFsAccess& access,
                                                                               KnowledgeDownloadRequest request,
                                                                               KnowledgeDownloadOptions const& options = {});

} // namespace knowledge_object_storage
