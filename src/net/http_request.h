// An HTTP request before it is sent: method, URL, ordered headers and a body that is bytes, multipart parts or a
// stream. A request duplicates unless its body is a stream (a stream can be read once). Plain value; one thread
// at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace net {

// Ordered as sent or received; names keep their spelling, lookups ignore ASCII case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] bool same_header_name(std::string_view a, std::string_view b);
// The first value of the named header, or nothing.
[[nodiscard]] std::optional<std::string_view> first_header(HttpHeaders const& headers, std::string_view name);
[[nodiscard]] std::vector<std::string_view> header_values(HttpHeaders const& headers, std::string_view name);
void remove_headers(HttpHeaders& headers, std::string_view name);

struct MultipartPart {
    std::string name = {};
    std::string data = {};
    std::optional<std::string> filename = {};
    std::optional<std::string> content_type = {};
};

struct MultipartBody {
    std::vector<MultipartPart> parts = {};
};

// Fills the buffer with the next bytes and answers how many (0 at the end), or an error text that fails the
// request as a body-less transport error. Called on the sending thread.
using StreamRead = std::move_only_function<std::expected<std::size_t, std::string>(std::span<char>)>;

struct StreamBody {
    StreamRead read;
    std::optional<std::uint64_t> length = {}; // nothing sends it chunked
};

using HttpBody = std::variant<std::monostate, std::string, MultipartBody, StreamBody>;

struct HttpRequest {
    std::string method = "GET";
    std::string url = {};
    HttpHeaders headers = {};
    HttpBody body = {};
    // The whole exchange of this request, body included; nothing means the client's time-out.
    std::optional<std::chrono::milliseconds> timeout = {};
    // Ask for a gzip-encoded reply and decode it.
    bool accept_gzip = false;
    // How many reply bytes are read from the connection at a time (0: the transport's 1 MiB), the most a body
    // sink receives in one piece.
    std::size_t receive_buffer_bytes = 0;
    // The most reply body bytes (decoded) this request takes: a declared Content-Length above it is refused before
    // the body is read, and the transfer stops at the first piece that would pass it. Nothing: no bound on a
    // streamed body, and HttpResponse::read_body()'s own bound on a body held whole.
    std::optional<std::uint64_t> max_body_bytes = {};

    // A copy to send again; nothing when the body is a stream.
    [[nodiscard]] std::optional<HttpRequest> try_clone() const;
    // Whether try_clone() would give a copy, without making one.
    [[nodiscard]] bool can_clone() const { return !std::holds_alternative<StreamBody>(body); }
    [[nodiscard]] bool has_body() const { return !std::holds_alternative<std::monostate>(body); }
};

// Whether the byte is an RFC 9110 token character (header names, methods, media types).
[[nodiscard]] bool is_token_char(char c);
// Whether the text can go on the wire as a header name (an RFC 9110 token) or value (no CR, LF or NUL).
[[nodiscard]] bool is_header_name(std::string_view name);
[[nodiscard]] bool is_header_value(std::string_view value);

// Whether the request can go on the wire: a token method, an absolute http(s) URL, valid header names and values.
[[nodiscard]] bool is_buildable(HttpRequest const& request);

} // namespace net
