// The one HTTP client of the program, on libcurl and OpenSSL. A client holds its settings and a pool of kept-alive
// connections; copies of a client share that pool. send() returns once the head of the final response is in (or
// with an error); the body then comes whole or streamed from the response, or is dropped unread.
//
// Redirects, when the client follows them, obey these rules: a hop from https to http, a hop that would carry a
// body to another origin, or a hop to a scheme other than http(s) is not taken and its 3xx answers instead; a hop
// to another origin never carries Authorization (or Cookie) headers.
//
// KELVO_HTTP_CA_FILE, when set and not empty at create(), names a PEM bundle that HTTPS trusts instead of the
// system roots (tests use it with their own CA).
//
// Thread-safe: any number of threads may send on one client at once; one response is used by one thread at a time.
// Everything that waits (send, reading a body) blocks the calling thread; callers on the task pool wrap it in a
// runtime::BlockingScope.
#pragma once

#include "net/http_error.h"
#include "net/http_request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// The bound of a reply body read whole when nothing tighter is asked: well above any JSON or text answer of the
// services, far below what would strain memory.
inline constexpr std::uint64_t WHOLE_BODY_LIMIT = 16 * 1024 * 1024;

// The least TLS version a connection accepts, whatever the system's OpenSSL configuration allows.
inline constexpr std::string_view TLS_FLOOR_TEXT = "TLS 1.2";

struct HttpClientOptions {
    // TCP connection and TLS handshake; running out of it is a connect error (and a time-out).
    std::chrono::milliseconds connect_timeout{5000};
    // The whole exchange of a request, body included; a request's own time-out overrides it.
    std::optional<std::chrono::milliseconds> timeout = {};
    // Longest wait for the next bytes once the request is on its way; nothing waits as long as the time-out lets.
    std::optional<std::chrono::milliseconds> read_idle_timeout = {};
    // 0 follows no redirect: a 3xx comes back as it is. More hops than this fail the request.
    std::size_t max_redirects = 0;
    std::chrono::seconds pool_idle_timeout{60};
    std::size_t pool_max_idle_per_host = 8;
    std::chrono::seconds tcp_keepalive{30};
};

// Lets another thread give up on a request whose head has not come yet: send() then fails with
// HttpErrorKind::Abandoned at once. Firing after the head changes nothing unless the send asked for
// `abandon_ends_body`: then a body read that is waiting ends with HttpErrorKind::Abandoned too. Thread-safe;
// share it by shared_ptr.
class AbandonSignal {
public:
    void abandon();
    [[nodiscard]] bool abandoned() const;

private:
    friend class Transfer;
    void attach(void* multi);
    void detach();

    mutable std::mutex m_mutex;
    bool m_abandoned = false;
    void* m_multi = nullptr;
};

struct SendOptions {
    std::shared_ptr<AbandonSignal> abandon = {};
    bool abandon_ends_body = false;
};

// Receives the body in pieces; an error text stops the transfer as a body error carrying that text.
using BodySink = std::move_only_function<std::expected<void, std::string>(std::string_view)>;

// Runs about every `period` while a body read lasts, whether bytes come or not (a rate rule that must also see a
// silent peer); an error text stops the transfer as a body error carrying that text. While a watch runs the
// client's read idle time-out does not apply to the body: the watch judges it.
struct BodyWatch {
    std::chrono::milliseconds period{1000};
    std::move_only_function<std::expected<void, std::string>()> check = {};
};

class Transfer;
class ClientState;

class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    // Drops an unread body; its connection is closed rather than kept.
    ~HttpResponse();

    [[nodiscard]] std::uint16_t status() const { return m_status; }
    [[nodiscard]] HttpHeaders const& headers() const { return m_headers; }
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const
    {
        return first_header(m_headers, name);
    }
    // The first value of the named header as it came: only the white space before it is dropped, so a check
    // that must refuse trailing spaces or tabs can see them.
    [[nodiscard]] std::optional<std::string_view> raw_header(std::string_view name) const
    {
        return first_header(m_raw_headers, name);
    }
    // The remote peer's IP address without port, when the connection reports one.
    [[nodiscard]] std::optional<std::string> const& peer_ip() const { return m_peer_ip; }
    // The URL of the final hop.
    [[nodiscard]] std::string const& url() const { return m_url; }

    // The whole body (decoded when gzip was asked for). A second read fails. A body held whole is bounded: by the
    // request's max_body_bytes, else by `limit` (WHOLE_BODY_LIMIT unless the caller knows better); past the bound
    // it fails as a too-large body error and the bytes read so far are dropped.
    [[nodiscard]] std::expected<std::string, HttpError> read_body(std::uint64_t limit = WHOLE_BODY_LIMIT);
    // The body in pieces as they arrive; answers the byte count handed to the sink.
    [[nodiscard]] std::expected<std::uint64_t, HttpError> read_body_to(BodySink sink, BodyWatch watch = {});

private:
    friend class HttpClient;
    HttpResponse(std::unique_ptr<Transfer> transfer, std::string url);

    std::unique_ptr<Transfer> m_transfer;
    std::uint16_t m_status = 0;
    HttpHeaders m_headers;
    HttpHeaders m_raw_headers;
    std::optional<std::string> m_peer_ip;
    std::string m_url;
};

class HttpClient {
public:
    // Fails only when curl cannot make its shared state or the CA file of KELVO_HTTP_CA_FILE cannot be read.
    [[nodiscard]] static std::expected<HttpClient, std::string> create(HttpClientOptions const& options = {});

    [[nodiscard]] HttpClientOptions const& options() const;

    // Sends the request and waits for the head of the final response. HTTP error statuses are responses.
    [[nodiscard]] std::expected<HttpResponse, HttpError> send(HttpRequest request, SendOptions const& send_options = {}) const;

private:
    explicit HttpClient(std::shared_ptr<ClientState> state) : m_state(std::move(state)) {}
    std::shared_ptr<ClientState> m_state;
};

} // namespace net
