/*
 * Sends one upload part to a pre-signed URL and turns the reply into a status, an ETag and text.
 * The request is vetted in a fixed order (method, URL, headers, then the cancellation
 * subscription), and the first failing step returns its error text before anything is sent. The
 * checks hand back cleaned copies of the URL and headers, and these go out rather than the
 * caller's originals. The reply's headers are taken before its body is read, because the
 * Content-Type decides how the body is decoded.
 */
#include "knowledge/object_storage/oss_upload_part.h"

#include "knowledge/object_storage/cancellable_send.h"
#include "knowledge/object_storage/endpoint.h"
#include "net/http_client.h"
#include "support/ascii.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#ifndef KELVO_OSS_HOST_SUFFIX
#define KELVO_OSS_HOST_SUFFIX ".oss.invalid"
#endif

namespace knowledge_object_storage {

namespace {

// The match is exact, so the caller must trim and lower-case first: " Host " has to arrive here as
// "host".
bool is_refused_header(std::string_view lower_name)
{
    static constexpr std::array<std::string_view, 7> REFUSED = {
        "authorization", "connection", "cookie", "host", "origin", "referer", "transfer-encoding"};
    for (auto refused : REFUSED) {
        if (lower_name == refused)
            return true;
    }
    return false;
}

bool has_control_byte(std::string_view value)
{
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative, fall below
    // 0x20 and get non-ASCII values refused.
    for (unsigned char const c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return true;
    }
    return false;
}

std::optional<std::string> charset_of(std::optional<std::string_view> content_type)
{
    if (!content_type)
        return std::nullopt;
    auto rest = *content_type;
    // Each pass drops the text up to and including the next semicolon, so the loop ends when none
    // is left. For `text/html; a=b; Charset="GBK"` the first pass sees `a=b` and goes on, the
    // second matches without regard to case and returns GBK without its quotes.
    while (true) {
        auto const semicolon = rest.find(';');
        if (semicolon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(semicolon + 1);
        auto parameter = string_utils::trim_white_space(rest.substr(0, rest.find(';')));
        auto const equals = parameter.find('=');
        if (equals == std::string_view::npos || ascii::to_lower(string_utils::trim_white_space(parameter.substr(0, equals))) != "charset")
            continue;
        auto value = string_utils::trim_white_space(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
}

// unique_ptr holds a pointer, so the descriptor itself sits on the heap; it has to be closed
// before that memory is freed.
struct IconvCloser {
    void operator()(iconv_t* handle) const
    {
        iconv_close(*handle);
        delete handle;
    }
};

// Bytes that do not convert become U+FFFD one at a time.
std::optional<std::string> converted_to_utf8(std::string_view body, std::string const& charset)
{
    iconv_t const opened = iconv_open("UTF-8", charset.c_str());
    // iconv_open reports failure as -1, not null, so this is tested before the handle takes
    // ownership. The caller then reads the body as UTF-8.
    if (opened == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::unique_ptr<iconv_t, IconvCloser> handle(new iconv_t(opened));
    std::string text;
    // iconv wants a pointer to non-const input, hence the copy.
    std::string input(body);
    char* in = input.data();
    std::size_t in_left = input.size();
    std::array<char, 4096> buffer{};
    while (in_left > 0) {
        char* out = buffer.data();
        std::size_t out_left = buffer.size();
        auto const result = iconv(*handle, &in, &in_left, &out, &out_left);
        text.append(buffer.data(), buffer.size() - out_left);
        // E2BIG only means that the buffer is full: `in` and `in_left` already stand at the first
        // unconverted byte, so the next pass resumes there. 10,000 ASCII bytes labelled ISO-8859-1
        // take three passes of 4096, 4096 and 1808.
        if (result != static_cast<std::size_t>(-1) || errno == E2BIG)
            continue;
        // What remains is an invalid sequence or one cut off at the end of the body. Stepping over
        // one byte makes `in_left` shrink, so the loop cannot stall on it.
        text.append("\xEF\xBF\xBD");
        ++in;
        --in_left;
        // Puts the converter back in its initial state, so the bytes after the bad one are not
        // read under a shift state left from before it.
        iconv(*handle, nullptr, nullptr, nullptr, nullptr);
    }
    return text;
}

} // namespace

OrderedJson to_ordered_json(KnowledgeOssUploadPartResponse const& response)
{
    OrderedJson answer = OrderedJson::object();
    answer["status"] = response.status;
    // A missing ETag is written as null, so the key is present either way.
    answer["etag"] = response.etag ? OrderedJson(*response.etag) : OrderedJson(nullptr);
    answer["body"] = response.body;
    return answer;
}

std::string oss_host_suffix()
{
    if (char const* value = std::getenv("KELVO_OSS_HOST_SUFFIX"); value && *value)
        return value;
    return KELVO_OSS_HOST_SUFFIX;
}

std::expected<net::Url, std::string> knowledge_oss_upload_endpoint(std::string_view signed_url)
{
    auto const text = std::string(string_utils::trim_white_space(signed_url));
    auto const parts = net::read_url_parts(text);
    if (!parts && parts.error() == net::UrlPartsError::NoHost)
        return std::unexpected("signed OSS upload URL must contain a host");
    if (!parts)
        return std::unexpected("invalid signed OSS upload URL");
    auto const& host = parts->host;
    // A URL can also parse with its host absent or empty; that gets the same text as the parser's
    // own NoHost error.
    if (!host || host->empty())
        return std::unexpected("signed OSS upload URL must contain a host");
    auto const& user = parts->user;
    // An empty user is tolerated, but a password is refused even when empty. The suffix is
    // compared as it stands against a lower-cased host, so it must be lower case itself. Its
    // leading dot matters: with ".oss.invalid", "bucket.oss.invalid" passes while "myoss.invalid"
    // does not.
    bool const supported = ascii::to_lower(parts->scheme.value_or("")) == "https" && (!user || user->empty()) &&
                           !parts->password && ascii::to_lower(*host).ends_with(oss_host_suffix());
    if (!supported)
        return std::unexpected("unsupported signed OSS upload URL");
    auto url = net::Url::parse(text);
    if (!url)
        return std::unexpected("invalid signed OSS upload URL");
    return std::move(*url);
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
checked_oss_upload_headers(std::vector<std::pair<std::string, std::string>> const& headers)
{
    std::vector<std::pair<std::string, std::string>> checked;
    for (auto const& [name, value] : headers) {
        // The cleaned name is used for both checks and for sending, so what was checked is what
        // goes out. Order and duplicates are kept.
        auto lower = ascii::to_lower(string_utils::trim_white_space(name));
        if (is_refused_header(lower))
            return std::unexpected("unsupported signed OSS upload header");
        if (!net::is_header_name(lower))
            return std::unexpected("invalid signed OSS upload header name");
        auto const trimmed = string_utils::trim_white_space(value);
        // Checked after trimming: a line break at the end of a value is simply dropped, one in the
        // middle fails the whole list.
        if (has_control_byte(trimmed))
            return std::unexpected("invalid signed OSS upload header value");
        checked.emplace_back(std::move(lower), std::string(trimmed));
    }
    return checked;
}

std::optional<std::string> usable_etag(std::optional<std::string_view> value)
{
    if (!value)
        return std::nullopt;
    // Stricter than the check on outgoing values: bytes from 0x80 up are refused too, since the
    // ETag goes into the JSON answer without the repair the body gets.
    for (unsigned char const c : *value) {
        if ((c < 0x20 && c != '\t') || c > 0x7E)
            return std::nullopt;
    }
    return std::string(*value);
}

std::string decoded_text_body(std::string_view body, std::optional<std::string_view> content_type)
{
    auto const charset = charset_of(content_type);
    if (charset) {
        auto const name = ascii::to_lower(*charset);
        // UTF-8 needs no converter; it falls through to the lossy decoding below, as does a
        // charset that iconv cannot open.
        if (name != "utf-8" && name != "utf8") {
            if (auto text = converted_to_utf8(body, *charset))
                return std::move(*text);
        }
    }
    return utf8::lossy(body);
}

std::expected<KnowledgeOssUploadPartResponse, std::string>
knowledge_oss_upload_part(KnowledgeUploadCancellationRegistry& registry, KnowledgeOssUploadPart part,
                          std::chrono::milliseconds timeout)
{
    if (trimmed_upper_method(part.method) != "PUT")
        return std::unexpected("OSS multipart upload only supports PUT");
    auto url = knowledge_oss_upload_endpoint(part.signed_url);
    if (!url)
        return std::unexpected(std::move(url.error()));
    // Without redirects, the bytes go only to the host that passed the check above.
    auto client = net::HttpClient::create(net::HttpClientOptions{.timeout = timeout, .max_redirects = 0});
    if (!client)
        return std::unexpected("build native OSS upload client failed");
    auto headers = checked_oss_upload_headers(part.headers);
    if (!headers)
        return std::unexpected(std::move(headers.error()));
    // After the header checks: a bad header is reported even for an unknown or cancelled operation.
    auto receiver = registry.subscribe(part.operation_id);
    if (!receiver)
        return std::unexpected(std::move(receiver.error()));

    net::HttpRequest http{.method = "PUT", .url = url->to_string(), .headers = std::move(*headers)};
    http.body = std::move(part.binary_body);
    auto response = send_cancellable(*client, std::move(http), *receiver);
    if (!response)
        return std::unexpected(cancellable_send_failure(response.error(), "native OSS upload failed: "));
    // No status is singled out here: a 403 that arrives as a response is returned with its status
    // and body, and the caller has to look at the status.
    KnowledgeOssUploadPartResponse answer{.status = response->status(), .etag = usable_etag(response->header("ETag")), .body = {}};
    auto const content_type = response->header("Content-Type");
    std::optional<std::string> type = content_type ? std::optional<std::string>(*content_type) : std::nullopt;
    auto body = read_whole_body(*response);
    if (!body)
        return std::unexpected("read native OSS upload response failed");
    answer.body = decoded_text_body(*body, type);
    return answer;
}

} // namespace knowledge_object_storage
