/*
 * Sends one capability or upload-session request to the object-storage routes of the knowledge
 * gateway, tied to an operation that can be cancelled. It subscribes to the operation, checks
 * route, authorization and bodies, resolves the URL, and only then creates a client and sends. The
 * route check strips either of two prefixes and tests the rest against the same short list of
 * steps. Replies take the same form as those of the JSON request, whatever their status.
 */
#include "knowledge/object_storage/object_storage_request.h"

#include "knowledge/object_storage/cancellable_send.h"
#include "knowledge/object_storage/endpoint.h"
#include "support/unicode_trim.h"

#include <charconv>
#include <limits>

namespace knowledge_object_storage {

namespace {

// Neither prefix ends in "/", so the character after it is tested separately; otherwise
// "/api/dravo/v10/x" would pass as v1.
constexpr std::string_view DRAVO_V1_PREFIX = "/api/dravo/v1";
constexpr std::string_view OBJECT_STORAGE_PREFIX = "/api/object-storage/v1";


// Digits with at most one leading "+", leading zeros allowed, no overflow.
template <typename Unsigned>
std::optional<Unsigned> parse_decimal(std::string_view text)
{
    // from_chars does not accept a "+", so one is removed here. "+007" gives 7; "++7" fails the
    // digit test that follows.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    Unsigned value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so "12a" is caught only by
    // comparing the end. For 32 bits, "4294967296" fails as out of range.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool is_part_number(std::string_view text)
{
    auto const number = parse_decimal<std::uint32_t>(text);
    // Part numbers start at 1, so "0" is refused although it parses.
    return number && *number >= 1;
}


bool is_allowed_session_step(std::string_view method, std::vector<std::string_view> const& segments, std::string_view query)
{
    // The first segment is the session's own ID. It is not held to a UUID shape, but it may not be
    // empty.
    if (segments.empty() || segments[0].empty())
        return false;
    if (method == "GET")
        return segments.size() == 1 && query.empty();
    if (method == "PUT" && segments.size() == 2) {
        constexpr std::string_view OFFSET = "offset=";
        // The number must fill the rest of the query: "offset=1024" passes, "offset=1024&x=1" and
        // a bare "offset=" do not. This is the one step that takes a query.
        return segments[1] == "chunks" && query.starts_with(OFFSET) &&
               parse_decimal<std::uint64_t>(query.substr(OFFSET.size())).has_value();
    }
    // The steps on a part have four segments, as in "{id}/parts/3/sign". Other methods fall
    // through to the final refusal.
    if (segments.size() == 4 && query.empty() && segments[1] == "parts" && is_part_number(segments[2])) {
        if (method == "PUT")
            return segments[3] == "receipt";
        if (method == "POST")
            return segments[3] == "sign";
    }
    if (method == "POST" && segments.size() == 2)
        return segments[1] == "seal" && query.empty();
    return false;
}

std::expected<std::string, std::string> checked_bearer(std::string_view authorization)
{
    auto checked = checked_dravo_authorization(authorization);
    if (!checked)
        return std::unexpected("invalid object-storage authorization");
    return std::move(*checked);
}

} // namespace

bool is_allowed_knowledge_object_storage_request(std::string_view method, std::string_view path)
{
    bool const dravo = path.starts_with(DRAVO_V1_PREFIX) && path.substr(DRAVO_V1_PREFIX.size()).starts_with('/');
    bool const object_storage =
        path.starts_with(OBJECT_STORAGE_PREFIX) && path.substr(OBJECT_STORAGE_PREFIX.size()).starts_with('/');
    if (!dravo && !object_storage)
        return false;
    if (has_refused_path_text(path))
        return false;
    auto route = path;
    std::string_view query;
    // A bare "?" leaves the query empty and so counts as no query.
    if (auto const question = path.find('?'); question != std::string_view::npos) {
        route = path.substr(0, question);
        query = path.substr(question + 1);
    }
    // Past the prefix, both prefixes allow the same routes.
    route.remove_prefix((dravo ? DRAVO_V1_PREFIX : OBJECT_STORAGE_PREFIX).size());
    if (method == "POST" && query.empty() && route == "/capabilities/exchange")
        return true;
    constexpr std::string_view SESSIONS = "/upload-sessions/";
    if (!route.starts_with(SESSIONS))
        return false;
    // For "/upload-sessions/abc/chunks?offset=0" the step test gets the segments "abc" and
    // "chunks" and the query "offset=0".
    return is_allowed_session_step(method, split_path_segments(route.substr(SESSIONS.size())), query);
}

std::expected<KnowledgeJsonResponse, std::string>
knowledge_object_storage_request(KnowledgeUploadCancellationRegistry& registry, KnowledgeObjectStorageRequest request,
                                 std::chrono::milliseconds timeout)
{
    // Done before the other checks, so a failed subscription decides the error even when the route
    // would be refused as well.
    auto receiver = registry.subscribe(request.operation_id);
    if (!receiver)
        return std::unexpected(std::move(receiver.error()));
    auto const method = trimmed_upper_method(request.method);
    auto const path = std::string(string_utils::trim_white_space(request.path));
    if (!is_allowed_knowledge_object_storage_request(method, path))
        return std::unexpected("unsupported knowledge object-storage request");
    auto authorization = checked_bearer(request.authorization);
    if (!authorization)
        return std::unexpected(std::move(authorization.error()));
    // JSON null counts as no body, so it must be cleared before the next test; otherwise null
    // beside a binary body would be refused as two bodies.
    if (request.json_body && request.json_body->is_null())
        request.json_body.reset();
    if (request.json_body && request.binary_body)
        return std::unexpected("object-storage request cannot contain both JSON and binary bodies");
    auto url = knowledge_object_storage_endpoint(request.gateway_base, path);
    if (!url)
        return std::unexpected(std::move(url.error()));
    // The client lives for this call alone, and following no redirects keeps the token on the
    // checked origin.
    auto client = net::HttpClient::create(net::HttpClientOptions{.timeout = timeout, .max_redirects = 0});
    if (!client)
        return std::unexpected("build native object-storage client failed");

    net::HttpRequest http{.method = method, .url = url->to_string()};
    http.headers.emplace_back("Accept", "application/json");
    http.headers.emplace_back("Authorization", std::move(*authorization));
    if (request.json_body) {
        http.headers.emplace_back("Content-Type", "application/json");
        http.body = request.json_body->dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (request.binary_body) {
        // The caller's content type applies to binary bodies only; JSON has a fixed one. A binary
        // body that is present but empty still gets this header.
        http.headers.emplace_back("Content-Type", request.content_type.value_or("application/octet-stream"));
        http.body = std::move(*request.binary_body);
    }

    // The receiver from the subscription above is what links this send to the operation's
    // cancellation.
    auto response = send_cancellable(*client, std::move(http), *receiver);
    if (!response)
        return std::unexpected(cancellable_send_failure(response.error(), "native object-storage request failed: "));
    auto const status = response->status();
    auto body = read_whole_body(*response);
    if (!body)
        return std::unexpected("read native object-storage response failed");
    return KnowledgeJsonResponse{.status = status, .body = decoded_knowledge_body(*body)};
}

} // namespace knowledge_object_storage
