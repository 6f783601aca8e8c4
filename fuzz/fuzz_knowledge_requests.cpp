// The knowledge request the interface composes: method and path against the allow-lists, the gateway base and
// path into a URL, the signed part URL and its headers, the authorization, operation identifier and destination
// checks, and the decoding of reply bodies, ETags and error replies. Whatever passes must stay on the gateway's
// origin (or the object store's domain) and keep line breaks out of every header.
#include "fuzz_check.h"

#include "knowledge/object_storage/download_to_file.h"
#include "knowledge/object_storage/endpoint.h"
#include "knowledge/object_storage/json_proxy.h"
#include "knowledge/object_storage/object_storage_request.h"
#include "knowledge/object_storage/oss_upload_part.h"
#include "knowledge/object_storage/upload_operations.h"
#include "support/strict_json.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace knowledge_object_storage;
    auto const text = fuzz_check::text_of(data, size);
    // Input: "METHOD\nPATH\nBASE\nAUTHORIZATION" (missing parts are empty).
    std::string_view rest = text;
    auto next = [&rest] {
        auto const end = rest.find('\n');
        auto const part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        return part;
    };
    auto const method = next();
    auto const path = next();
    auto const base = next();
    auto const authorization = rest;

    if (is_allowed_knowledge_json_request(method, path)) {
        FUZZ_CHECK(path.find("..") == std::string_view::npos);
        FUZZ_CHECK(path.find('#') == std::string_view::npos);
        FUZZ_CHECK(path.starts_with("/api/"));
    }
    for (bool const allowed : {is_allowed_knowledge_object_storage_request(method, path),
                               is_allowed_knowledge_dravo_download_request(method, path)}) {
        if (allowed) {
            FUZZ_CHECK(path.find("..") == std::string_view::npos);
            FUZZ_CHECK(path.find('#') == std::string_view::npos);
            FUZZ_CHECK(path.starts_with("/api/"));
        }
    }
    if (auto url = knowledge_oss_upload_endpoint(base)) {
        FUZZ_CHECK(url->scheme() == "https");
        FUZZ_CHECK(url->host().ends_with(oss_host_suffix()));
    }
    if (auto headers = checked_oss_upload_headers({{std::string(path), std::string(authorization)}})) {
        FUZZ_CHECK(headers->size() == 1);
        FUZZ_CHECK((*headers)[0].second.find_first_of("\r\n") == std::string::npos);
    }
    if (auto etag = usable_etag(text)) {
        FUZZ_CHECK(*etag == text);
    }
    (void)OrderedJson(decoded_text_body(text, method)).dump(); // always valid UTF-8
    if (auto destination = normalize_download_target_path(text)) {
        FUZZ_CHECK(destination->is_absolute());
    }
    if (auto const reply = strict_json::parse_outside(text))
        (void)knowledge_download_response_error(static_cast<std::uint16_t>(size), *reply);
    if (auto url = knowledge_object_storage_endpoint(base, path)) {
        auto const gateway = knowledge_object_storage_endpoint(base, "/");
        FUZZ_CHECK(gateway && gateway->origin() == url->origin());
    }
    if (auto checked = checked_dravo_authorization(authorization)) {
        FUZZ_CHECK(checked->starts_with("Bearer "));
        FUZZ_CHECK(checked->find_first_of("\r\n") == std::string::npos);
    }
    static KnowledgeUploadCancellationRegistry registry;
    if (auto id = registry.operations().checked_id(text)) {
        FUZZ_CHECK(id->size() >= 16 && id->size() <= 160);
    }
    auto const body = decoded_knowledge_body(std::string(text));
    FUZZ_CHECK(text.empty() == body.is_null());
    (void)body.dump(); // always valid UTF-8
    return 0;
}
