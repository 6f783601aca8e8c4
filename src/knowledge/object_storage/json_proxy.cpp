/*
 * Sends one JSON request to the knowledge gateway and hands back the status with the decoded body.
 * Method and path are normalised and matched against a fixed route table first, then the
 * authorization is checked and the URL resolved, so a refused request never reaches the network.
 * The reply is read under a size cap and turned into JSON whatever its content. The authorization
 * check, the header and body helper and the body decoder also stand alone for other knowledge
 * requests. The one piece of shared state is an atomic counter behind the execution identifiers.
 */
#include "knowledge/object_storage/json_proxy.h"

#include "knowledge/object_storage/cancellable_send.h"
#include "knowledge/object_storage/endpoint.h"
#include "net/http_client.h"
#include "runtime/blocking_scope.h"
#include "support/strict_json.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <array>
#include <charconv>
#include <chrono>
#include <unistd.h>
#include <vector>

namespace knowledge_object_storage {

std::atomic<std::uint64_t> KNOWLEDGE_SCOPE_EXECUTION_SEQUENCE{0};

namespace {

constexpr std::string_view KB_SEARCH_PATH = "/api/morvik-kb/kb/search";

// What a variable path segment may hold: Uuid is tested with is_uuid_like, Any takes the segment
// unread.
enum class Piece { Uuid, Any };

struct Shape {
    std::string_view method;
    std::vector<std::variant<std::string_view, Piece>> segments;
};

std::vector<Shape> const& allowed_shapes()
{
    using enum Piece;
    // Built once on first use and then only read, so concurrent callers can share it. The segments
    // are what follows DRAVO_PREFIX: "/api/dravo/documents/{uuid}/content" is compared as three
    // pieces. A new route needs its own row for each method.
    static std::vector<Shape> const SHAPES = {
        {"GET", {"document-access"}},
        {"GET", {"document-spaces"}},
        {"GET", {"documents", Uuid}},
        {"GET", {"document-upload-batches", Uuid}},
        {"GET", {"document-browser", "bootstrap"}},
        {"GET", {"documents", Uuid, "content"}},
        {"GET", {"document-spaces", Any, "capacity"}},
        {"GET", {"document-namespaces", Any, "folders", Any, "children"}},
        {"HEAD", {"documents", Uuid, "content"}},
        {"POST", {"document-namespaces"}},
        {"POST", {"knowledge-search-scopes"}},
        {"POST", {"document-upload-batches"}},
        {"POST", {"document-actions:resolve"}},
        {"POST", {"document-operations:preflight"}},
        {"POST", {"document-content:batch-download"}},
        {"POST", {"document-upload-batches", Uuid, "resolutions"}},
        {"POST", {"document-namespaces", Any, "folders"}},
        {"POST", {"document-namespaces", Any, "entry-move-batches"}},
        {"POST", {"document-namespaces", Any, "entry-delete-batches"}},
        {"POST", {"document-namespaces", Any, "document-copy-batches"}},
        {"POST", {"document-upload-batches", Uuid, "items", Uuid, "upload-sessions"}},
        {"POST", {"document-namespaces", Any, "documents", Any, "copies"}},
        {"PUT", {"document-upload-batches", Uuid, "items", Uuid, "finalization"}},
        {"PATCH", {"document-namespaces", Any, "folders", Any}},
        {"PATCH", {"document-namespaces", Any, "documents", Any}},
        {"DELETE", {"document-namespaces", Any, "folders", Any}},
        {"DELETE", {"document-namespaces", Any, "documents", Any}},
        {"DELETE", {"document-upload-batches", Uuid}},
    };
    return SHAPES;
}

bool matches(Shape const& shape, std::vector<std::string_view> const& segments)
{
    // Equal counts make the shared index below valid for both lists, and also refuse a trailing
    // "/", which adds an empty segment.
    if (shape.segments.size() != segments.size())
        return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (auto const* text = std::get_if<std::string_view>(&shape.segments[i])) {
            if (*text != segments[i])
                return false;
        } else if (std::get<Piece>(shape.segments[i]) == Piece::Uuid && !is_uuid_like(segments[i])) {
            return false;
        }
    }
    return true;
}

// POST document-upload-batches/{uuid}/items/{uuid}:abort, with every trailing ":abort" taken off the last UUID.
bool is_item_abort(std::vector<std::string_view> const& segments)
{
    if (segments.size() != 4 || segments[0] != "document-upload-batches" || segments[2] != "items" ||
        !is_uuid_like(segments[1]))
        return false;
    auto last = segments[3];
    constexpr std::string_view ABORT = ":abort";
    // At least one ":abort" is required; without this test a plain item path ending in the UUID
    // would pass.
    if (!last.ends_with(ABORT))
        return false;
    while (last.ends_with(ABORT))
        last.remove_suffix(ABORT.size());
    return is_uuid_like(last);
}

// The body in one buffer, refused as soon as it is declared or grows past MAX_KNOWLEDGE_JSON_BODY_BYTES.
std::expected<std::string, std::string> read_capped_body(net::HttpResponse& response)
{
    std::uint64_t body_reserve_hint = 0;
    if (auto const length = response.header("Content-Length")) {
        std::uint64_t declared = 0;
        // The header is only a hint unless it proves the body too large. A number too big for 64
        // bits counts as too large, while text that is no number leaves the hint at 0 and the
        // reading loop decides.
        auto const [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (error == std::errc::result_out_of_range || (error == std::errc() && declared > MAX_KNOWLEDGE_JSON_BODY_BYTES))
            return std::unexpected(std::string(KNOWLEDGE_BODY_TOO_LARGE));
        if (error == std::errc())
            body_reserve_hint = declared;
    }
    std::string body;
    body.reserve(body_reserve_hint);
    bool too_large = false;
    runtime::BlockingScope waiting;
    auto const read = response.read_body_to([&](std::string_view piece) -> std::expected<void, std::string> {
        // Subtracting instead of adding cannot wrap, because body never grows past the limit. With
        // 104857590 bytes held, a piece of 10 still fits and one of 11 is refused before it is
        // appended.
        if (piece.size() > MAX_KNOWLEDGE_JSON_BODY_BYTES - body.size()) {
            too_large = true;
            return std::unexpected(std::string(KNOWLEDGE_BODY_TOO_LARGE));
        }
        body.append(piece);
        return {};
    });
    // The flag is tested before the read result so that the size error keeps its own text; other
    // read failures share one general message.
    if (too_large)
        return std::unexpected(std::string(KNOWLEDGE_BODY_TOO_LARGE));
    if (!read)
        return std::unexpected(std::string("read native Dravo response failed"));
    return body;
}

} // namespace

OrderedJson decoded_knowledge_body(std::string const& text)
{
    if (text.empty())
        return nullptr;
    auto parsed = strict_json::parse_outside_ordered(text);
    if (parsed)
        return std::move(*parsed);
    // A plain-text reply such as "not found" still reaches the interface, as {"message": "not
    // found"}. The bytes need not be UTF-8, hence the lossy conversion before they become a JSON
    // string.
    return OrderedJson{{"message", utf8::lossy(text)}};
}

OrderedJson to_ordered_json(KnowledgeJsonResponse const& response)
{
    OrderedJson answer = OrderedJson::object();
    answer["status"] = response.status;
    answer["body"] = response.body;
    return answer;
}

bool is_allowed_knowledge_json_request(std::string_view method, std::string_view path)
{
    // This route lies outside DRAVO_PREFIX, so it is compared whole before the prefix test; with
    // any query added it no longer matches.
    if (method == "POST" && path == KB_SEARCH_PATH)
        return true;
    if (path.size() < DRAVO_PREFIX.size() || !path.starts_with(DRAVO_PREFIX))
        return false;
    // Tested on the whole path, before the query is cut off, so refused text in the query counts
    // too.
    if (has_refused_path_text(path))
        return false;
    auto route = path;
    if (auto question = path.find('?'); question != std::string_view::npos) {
        // Only GET and DELETE may carry a query. A bare "?" at the end passes for every method:
        // "document-namespaces?" is accepted for POST, "document-namespaces?x=1" is not.
        if (question + 1 < path.size() && method != "GET" && method != "DELETE")
            return false;
        route = path.substr(0, question);
    }
    auto const segments = split_path_segments(route.substr(DRAVO_PREFIX.size()));
    // The abort route joins a UUID and a suffix in one segment, which a Shape cannot express, so
    // it has its own test.
    if (method == "POST" && is_item_abort(segments))
        return true;
    for (auto const& shape : allowed_shapes()) {
        if (shape.method == method && matches(shape, segments))
            return true;
    }
    return false;
}

std::optional<std::string> knowledge_scope_execution_id(std::string_view method, std::string_view path)
{
    if (method != "POST" || path != "/api/dravo/knowledge-search-scopes")
        return std::nullopt;
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of a negative number, which would put a second "-"
    // into the identifier.
    auto const nanos = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // fetch_add returns the value before the increment, so two calls in the same nanosecond still
    // get different identifiers within this process.
    auto const sequence = KNOWLEDGE_SCOPE_EXECUTION_SEQUENCE.fetch_add(1);
    return "desktop-knowledge-scope-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
           std::to_string(sequence);
}

std::optional<std::string> checked_dravo_authorization(std::string_view authorization)
{
    auto const value = string_utils::trim_white_space(authorization);
    constexpr std::string_view BEARER = "Bearer ";
    // The scheme is case-sensitive: "bearer abc" is refused. "Bearer" followed by blanks alone is
    // refused too, since trimming has already taken the space that the prefix needs.
    if (!value.starts_with(BEARER) || string_utils::trim_white_space(value.substr(BEARER.size())).empty())
        return std::nullopt;
    // A line break anywhere, even one trimming would drop, marks a value that was not meant as one header.
    if (authorization.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    return std::string(value);
}

std::expected<void, DravoRequestExtrasError> add_idempotency_key_and_json_body(
    net::HttpRequest& http, std::optional<std::string> const& idempotency_key, std::optional<Json> const& json_body)
{
    if (idempotency_key) {
        auto const key = string_utils::trim_white_space(*idempotency_key);
        // Tested after trimming, unlike the authorization: "k1\n" is sent as "k1", while a break
        // inside the key is an error.
        if (key.find_first_of("\r\n") != std::string_view::npos)
            return std::unexpected(DravoRequestExtrasError::IdempotencyKeyHasLineBreak);
        if (!key.empty())
            http.headers.emplace_back("Idempotency-Key", std::string(key));
    }
    if (json_body && !json_body->is_null()) {
        // On this error the key header may already have been added, so the caller must drop the
        // request instead of sending it.
        if (http.method == "GET" || http.method == "HEAD")
            return std::unexpected(DravoRequestExtrasError::BodyOnGetOrHead);
        http.headers.emplace_back("Content-Type", "application/json");
        // Indent -1 gives compact text. The replace handler substitutes invalid UTF-8 in strings,
        // where the default handler would throw.
        http.body = json_body->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return {};
}

std::expected<KnowledgeJsonResponse, std::string> knowledge_dravo_json_request(KnowledgeJsonRequest request)
{
    // The allow-list compares exactly, so it needs the normalised forms. The same two values go
    // into the request below, which keeps what was checked equal to what is sent.
    auto const method = trimmed_upper_method(request.method);
    auto const path = std::string(string_utils::trim_white_space(request.path));
    if (!is_allowed_knowledge_json_request(method, path))
        return std::unexpected("unsupported knowledge Dravo request");
    auto authorization = checked_dravo_authorization(request.authorization);
    if (!authorization)
        return std::unexpected("invalid Dravo authorization");
    auto url = knowledge_object_storage_endpoint(request.gateway_base, path);
    if (!url)
        return std::unexpected(std::move(url.error()));

    net::HttpRequest http;
    http.method = method;
    http.url = url->to_string();
    http.accept_gzip = true; // a gateway may compress; the interface gets the decoded JSON either way
    // An HTTP method follows the same token grammar as a header name, so the header test serves
    // here.
    if (!net::is_header_name(method))
        return std::unexpected("invalid Dravo request method");
    net::HttpClientOptions options;
    options.timeout = request.timeout;
    // Without redirects the request, with its bearer token, goes no further than the origin and
    // route checked above.
    options.max_redirects = 0;
    auto client = net::HttpClient::create(options);
    if (!client)
        return std::unexpected("build native Dravo client failed");
    http.headers.emplace_back("Accept", "application/json");
    http.headers.emplace_back("Authorization", std::move(*authorization));
    if (auto id = knowledge_scope_execution_id(method, path))
        http.headers.emplace_back("X-Execution-ID", std::move(*id));
    // http.method must be set before this call, because the helper uses it to refuse a body on GET
    // and HEAD.
    if (auto added = add_idempotency_key_and_json_body(http, request.idempotency_key, request.json_body); !added) {
        if (added.error() == DravoRequestExtrasError::IdempotencyKeyHasLineBreak)
            return std::unexpected("invalid Dravo idempotency key");
        return std::unexpected("Dravo GET/HEAD request cannot contain a JSON body");
    }

    // nullopt stands where the object-storage request passes its cancellation receiver; this
    // request has none.
    auto response = send_cancellable(*client, std::move(http), std::nullopt);
    if (!response)
        return std::unexpected(cancellable_send_failure(response.error(), "native Dravo request failed: "));
    auto const status = response->status();
    auto body = read_capped_body(*response);
    if (!body)
        return std::unexpected(std::move(body.error()));
    // An error status is returned as a normal answer; the unexpected branch is for requests
    // refused here or exchanges that failed.
    return KnowledgeJsonResponse{.status = status, .body = decoded_knowledge_body(*body)};
}

} // namespace knowledge_object_storage
