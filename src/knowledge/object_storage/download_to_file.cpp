/*
 * Fetches one allow-listed download and saves a 2xx body to disk. knowledge_dravo_download_to_file
 * checks the request, authorization, destination and URL before it sends anything, then splits on
 * the status: save_body streams a success into write_response_to_file, while other answers are
 * read whole and turned into one error text. That text is a JSON object with code, message and
 * status when the answer carries a known storage code or is a 5xx, and a plain sentence otherwise.
 */
#include "knowledge/object_storage/download_to_file.h"

#include "knowledge/object_storage/cancellable_send.h"
#include "knowledge/object_storage/download_file_writer.h"
#include "knowledge/object_storage/download_target_guard.h"
#include "knowledge/object_storage/endpoint.h"
#include "knowledge/object_storage/json_proxy.h"
#include "net/http_client.h"
#include "runtime/blocking_scope.h"
#include "runtime/run_blocking.h"
#include "support/ascii.h"
#include "support/strict_json.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <array>

namespace knowledge_object_storage {

namespace {


// One translation: a code as it arrives, in upper case, and the code passed on to the caller.
struct StorageCode {
    std::string_view received;
    std::string_view sent;
};

constexpr std::string_view CONNECTION_FAILED = "ENTERPRISE_STORAGE_CONNECTION_FAILED";
constexpr std::string_view CREDENTIALS_INVALID = "ENTERPRISE_STORAGE_CREDENTIALS_INVALID";
constexpr std::string_view MIGRATION = "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS";
constexpr std::string_view SERVICE_UNAVAILABLE = "KNOWLEDGE_SERVICE_UNAVAILABLE";

// Searched from the top with the upper-cased code, so `received` has to be in upper case to match.
// The codes in the second column also map to themselves, so an answer already translated keeps its
// code; KNOWLEDGE_SERVICE_UNAVAILABLE has no row and is chosen by status alone.
constexpr std::array<StorageCode, 14> STORAGE_CODES = {{
    {"TIMEOUT", CONNECTION_FAILED},
    {"UNKNOWN", CONNECTION_FAILED},
    {"THROTTLED", CONNECTION_FAILED},
    {"TLS_FAILED", CONNECTION_FAILED},
    {"CONFIG_INVALID", CONNECTION_FAILED},
    {"RETRYABLE_INTERNAL", CONNECTION_FAILED},
    {"ENDPOINT_UNROUTABLE", CONNECTION_FAILED},
    {"PROVIDER_UNAVAILABLE", CONNECTION_FAILED},
    {"DOCUMENT_CONTENT_UNAVAILABLE", CONNECTION_FAILED},
    {CONNECTION_FAILED, CONNECTION_FAILED},
    {"AUTH_FAILED", CREDENTIALS_INVALID},
    {"PERMISSION_DENIED", CREDENTIALS_INVALID},
    {CREDENTIALS_INVALID, CREDENTIALS_INVALID},
    {MIGRATION, MIGRATION},
}};

std::string_view message_of(std::string_view code)
{
    if (code == CONNECTION_FAILED)
        return "企业自有存储连接失败，请联系企业管理员处理";
    if (code == CREDENTIALS_INVALID)
        return "企业自有存储凭证已过期，请联系企业管理员处理";
    if (code == MIGRATION)
        return "企业存储正在迁移维护中，请稍后重试";
    return "知识库服务暂时不可用，请稍后重试";
}

std::string storage_error(std::string_view code, std::uint16_t status)
{
    OrderedJson error = OrderedJson::object();
    error["code"] = code;
    error["message"] = message_of(code);
    error["status"] = status;
    return error.dump();
}

// "/error/code", else (only when that member does not exist) the top-level "code"; a non-blank string only.
std::optional<std::string> received_code(Json const& body)
{
    if (!body.is_object())
        return std::nullopt;
    Json const* member = nullptr;
    // An existing error.code wins even when unusable: {"error":{"code":5},"code":"TIMEOUT"} gives
    // no code at all.
    if (auto error = body.find("error"); error != body.end() && error->is_object() && error->contains("code"))
        member = &(*error)["code"];
    else if (auto code = body.find("code"); code != body.end())
        member = &*code;
    if (!member || !member->is_string())
        return std::nullopt;
    auto const trimmed = string_utils::trim_white_space(member->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return ascii::to_upper(trimmed);
}

std::string plain_message(Json const& body)
{
    if (!body.is_object())
        return "request failed";
    // The first member that exists is taken, in the order message, detail, error.message, whatever
    // its type: {"message":null,"detail":"gone"} gives the fallback text.
    Json const* member = nullptr;
    if (auto message = body.find("message"); message != body.end())
        member = &*message;
    else if (auto detail = body.find("detail"); detail != body.end())
        member = &*detail;
    else if (auto error = body.find("error"); error != body.end() && error->is_object() && error->contains("message"))
        member = &(*error)["message"];
    if (member && member->is_string())
        return member->get<std::string>();
    return "request failed";
}



std::expected<void, std::string> save_body(net::HttpResponse& response, std::filesystem::path const& destination,
                                           KnowledgeDownloadOptions const& options)
{
    auto& files = options.files ? *options.files : system_download_file_system();
    auto write = [&] {
        return write_response_to_file(
            [&response](DownloadBodySink sink) -> std::expected<void, std::string> {
                // This text goes back to write_body, which replaces it with its own message for a
                // failed read.
                auto read = response.read_body_to(std::move(sink));
                if (!read)
                    return std::unexpected(read.error().text());
                return {};
            },
            destination, files);
    };
    // With a runtime the network reads and disk writes go through run_blocking; without one they
    // run on the calling thread, under a BlockingScope.
    if (options.runtime)
        return runtime::run_blocking(*options.runtime, write);
    runtime::BlockingScope waiting;
    return write();
}

} // namespace

bool is_allowed_knowledge_dravo_download_request(std::string_view method, std::string_view path)
{
    // The refused-text check covers the whole path, query included, before it is cut at the
    // question mark.
    if (path.size() < DRAVO_PREFIX.size() || !path.starts_with(DRAVO_PREFIX) || has_refused_path_text(path))
        return false;
    auto route = path;
    std::optional<std::string_view> query;
    if (auto const question = path.find('?'); question != std::string_view::npos) {
        route = path.substr(0, question);
        query = path.substr(question + 1);
    }
    auto const segments = split_path_segments(route.substr(DRAVO_PREFIX.size()));
    // GET may carry a query, while POST may have at most a bare question mark: after the prefix,
    // document-content:batch-download? can pass for POST and document-content:batch-download?x=1
    // cannot. Methods are compared exactly, so the caller upper-cases them first.
    if (method == "GET")
        return segments.size() == 3 && segments[0] == "documents" && is_uuid_like(segments[1]) && segments[2] == "content";
    if (method == "POST")
        return segments.size() == 1 && segments[0] == "document-content:batch-download" && (!query || query->empty());
    return false;
}

std::expected<std::filesystem::path, std::string> normalize_download_target_path(std::string_view destination)
{
    auto const trimmed = string_utils::trim_white_space(destination);
    if (trimmed.empty())
        return std::unexpected("download target path is required");
    // Dot components and links are left in; guard_download_target deals with them.
    std::filesystem::path path(trimmed);
    if (!path.is_absolute())
        return std::unexpected("download target path must be absolute");
    return path;
}

std::string knowledge_download_response_error(std::uint16_t status, Json const& body)
{
    // A known code outranks the status: 403 with auth_failed gives
    // ENTERPRISE_STORAGE_CREDENTIALS_INVALID, and 503 with THROTTLED gives the connection code. An
    // unknown code falls through to the status.
    if (auto code = received_code(body)) {
        for (auto const& row : STORAGE_CODES) {
            if (row.received == *code)
                return storage_error(row.sent, status);
        }
    }
    // The message inside such an answer is not passed on. Below 500 it is: 404 with
    // {"detail":"gone"} ends as "native Dravo download failed: HTTP 404: gone".
    if (status >= 500)
        return storage_error(SERVICE_UNAVAILABLE, status);
    return "native Dravo download failed: HTTP " + std::to_string(status) + ": " + plain_message(body);
}

std::expected<void, std::string> knowledge_dravo_download_to_file(RendererFsAccess& access, KnowledgeDownloadRequest request,
                                                                 KnowledgeDownloadOptions const& options)
{
    auto const method = trimmed_upper_method(request.method);
    // The same trimmed text is checked against the allow-list and used to build the URL, so the
    // two cannot differ.
    auto const path = std::string(string_utils::trim_white_space(request.path));
    if (!is_allowed_knowledge_dravo_download_request(method, path))
        return std::unexpected("unsupported knowledge Dravo download request");
    auto authorization = checked_dravo_authorization(request.authorization);
    if (!authorization)
        return std::unexpected("invalid Dravo download authorization");
    auto destination = normalize_download_target_path(request.destination_path);
    if (!destination)
        return std::unexpected(std::move(destination.error()));
    // From here on the resolved target is used, not the path as requested.
    auto target = guard_download_target(access, *destination);
    if (!target)
        return std::unexpected(std::move(target.error()));
    auto url = knowledge_object_storage_endpoint(request.gateway_base, path);
    if (!url)
        return std::unexpected(std::move(url.error()));
    if (!net::is_header_name(method))
        return std::unexpected("invalid Dravo download request method");
    // The whole transfer has no time limit, as a large file may take long; a stalled one is
    // bounded by the idle read timeout. No redirect is followed, and a 3xx status does not count
    // as success below.
    auto client = net::HttpClient::create(net::HttpClientOptions{
        .connect_timeout = options.connect_timeout, .timeout = std::nullopt, .read_idle_timeout = options.read_timeout, .max_redirects = 0});
    if (!client)
        return std::unexpected("build native Dravo download client failed");

    net::HttpRequest http{.method = method, .url = url->to_string()};
    http.accept_gzip = true;
    http.headers.emplace_back("Accept", "application/octet-stream, application/zip, */*");
    http.headers.emplace_back("Authorization", std::move(*authorization));
    if (auto added = add_idempotency_key_and_json_body(http, request.idempotency_key, request.json_body); !added) {
        if (added.error() == DravoRequestExtrasError::IdempotencyKeyHasLineBreak)
            return std::unexpected("invalid Dravo download idempotency key");
        return std::unexpected("Dravo download GET/HEAD request cannot contain a JSON body");
    }

    auto response = send_cancellable(*client, std::move(http), std::nullopt);
    if (!response)
        return std::unexpected(cancellable_send_failure(response.error(), "native Dravo download failed: "));
    auto const status = response->status();
    if (status >= 200 && status <= 299)
        return save_body(*response, *target, options);
    // Nothing has been written to disk on this branch. An oversized error body gets its own detail
    // in the message; other read failures share a fixed text.
    auto body = read_whole_body(*response);
    if (!body && body.error().too_large)
        return std::unexpected("read native Dravo download error response failed: " + body.error().message);
    if (!body)
        return std::unexpected("read native Dravo download error response failed");
    auto parsed = strict_json::parse_outside(*body);
    // A body that does not parse is wrapped as a message so that plain_message finds it: 400 with
    // the text "bad id" ends in "HTTP 400: bad id".
    Json const payload = parsed ? std::move(*parsed) : Json{{"message", utf8::lossy(*body)}};
    return std::unexpected(knowledge_download_response_error(status, payload));
}

} // namespace knowledge_object_storage
