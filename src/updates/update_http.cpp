/*
 * Makes the HTTP client for update requests and formats the status codes, quoted texts and URLs
 * that messages show. build_update_http_client puts the caller's limits into the client and keeps
 * the time-out and gzip choice beside it, so that get() can repeat them on the requests it builds.
 * The text helpers keep no state and work without a client.
 */
#include "updates/update_http.h"

#include "auth/corvenath/network_log.h"
#include "net/url.h"
#include "support/str_cat.h"

namespace updates {

constexpr std::chrono::milliseconds UPDATE_CONNECT_TIMEOUT{10'000};
constexpr std::size_t UPDATE_MAX_REDIRECTS = 10;

// Only describes the request. The caller sends it through `client` and may add headers first, as
// the resolver does with Authorization.
net::HttpRequest UpdateHttpClient::get(std::string url) const
{
    return net::HttpRequest{
        .method = "GET",
        .url = std::move(url),
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
        .accept_gzip = accept_gzip,
    };
}

std::expected<UpdateHttpClient, std::string> build_update_http_client(std::uint64_t timeout_seconds, bool accept_gzip,
                                                                     std::optional<std::chrono::milliseconds> read_idle)
{
    auto const timeout = std::chrono::seconds(timeout_seconds);
    auto client = net::HttpClient::create({
        .connect_timeout = UPDATE_CONNECT_TIMEOUT,
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
        .read_idle_timeout = read_idle,
        .max_redirects = UPDATE_MAX_REDIRECTS,
    });
    if (!client)
        return std::unexpected(str_cat("create update http client failed: ", client.error()));
    return UpdateHttpClient{.client = std::move(*client), .timeout = timeout, .accept_gzip = accept_gzip};
}

static std::string_view update_reason_phrase(std::uint16_t status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    // An empty phrase makes status_with_reason print the number alone, so 599 becomes "599".
    default: return {};
    }
}

std::string status_with_reason(std::uint16_t status)
{
    auto const reason = update_reason_phrase(status);
    if (reason.empty())
        return std::to_string(status);
    return str_cat(status, " ", reason);
}

// Works byte by byte. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable and no
// escape splits a multi-byte character.
std::string quoted_for_message(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // char may be signed: without the cast a byte such as 0xE4 could be negative, pass for a
        // control character and index HEX out of range.
        auto const c = static_cast<unsigned char>(ch);
        // `continue` here goes on with the for loop, so a character escaped by name skips both the
        // control test and the plain copy below.
        switch (ch) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (c >= 0x10)
                out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
            out += "}";
            continue;
        }
        out.push_back(ch);
    }
    out += "\"";
    return out;
}

std::string url_for_log(std::string_view url)
{
    auto parsed = net::Url::parse_any_scheme(url);
    if (!parsed) {
        // NB: A text that does not parse may still carry credentials or a signed query; both are cut the same way.
        auto const shown = net::text_without_user_info(url);
        auto const query = shown.find('?');
        // Without a query only the fragment has to go; when there is no '#' either, find gives
        // npos and substr keeps the whole text. With a query, the cut at '?' takes along what
        // follows it: "x?a=1#b" becomes "x?query=redacted".
        if (query == std::string::npos)
            return shown.substr(0, shown.find('#'));
        return str_cat(std::string_view(shown).substr(0, query), "?query=redacted");
    }
    return auth_corvenath::redacted_url_for_log(*parsed);
}

} // namespace updates
