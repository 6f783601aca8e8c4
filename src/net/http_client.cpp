#include "net/http_client.h"

#include "net/redirect_rules.h"
#include "net/transfer.h"

#include <cstdlib>
#include <unistd.h>

namespace net {

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer, std::string url)
    : m_transfer(std::move(transfer)), m_status(m_transfer->status()), m_headers(m_transfer->take_headers()),
      m_raw_headers(m_transfer->take_raw_headers()), m_peer_ip(m_transfer->peer_ip()), m_url(std::move(url))
{
}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::expected<std::string, HttpError> HttpResponse::read_body(std::uint64_t limit)
{
    if (!m_transfer)
        return std::unexpected(HttpError{.kind = HttpErrorKind::Body, .timed_out = false, .message = "body already read"});
    std::string body;
    auto read = m_transfer->read_body(
        [&body](std::string_view piece) -> std::expected<void, std::string> {
            body.append(piece);
            return {};
        },
        {}, m_transfer->request().max_body_bytes.value_or(limit));
    m_transfer.reset(); // the connection goes back to the pool at once
    if (!read)
        return std::unexpected(std::move(read.error()));
    return body;
}

std::expected<std::uint64_t, HttpError> HttpResponse::read_body_to(BodySink sink, BodyWatch watch)
{
    if (!m_transfer)
        return std::unexpected(HttpError{.kind = HttpErrorKind::Body, .timed_out = false, .message = "body already read"});
    auto const limit = m_transfer->request().max_body_bytes;
    auto read = m_transfer->read_body(std::move(sink), std::move(watch), limit);
    m_transfer.reset(); // the connection goes back to the pool at once
    return read;
}

static std::string ca_file_setting()
{
    char const* value = std::getenv("KELVO_HTTP_CA_FILE");
    return value ? std::string(value) : std::string();
}

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions const& options)
{
    ensure_curl_initialised();
    auto ca_file = ca_file_setting();
    if (!ca_file.empty() && ::access(ca_file.c_str(), R_OK) != 0)
        return std::unexpected("cannot read the CA file named by KELVO_HTTP_CA_FILE: " + ca_file);
    auto state = std::make_shared<ClientState>(options, std::move(ca_file));
    if (!state->valid())
        return std::unexpected("cannot create the shared connection state");
    return HttpClient(std::move(state));
}

HttpClientOptions const& HttpClient::options() const { return m_state->options(); }

static HttpError timed_out_error()
{
    return HttpError{.kind = HttpErrorKind::Timeout, .timed_out = true, .message = "request timed out"};
}

std::expected<HttpResponse, HttpError> HttpClient::send(HttpRequest request, SendOptions const& send_options) const
{
    using Clock = std::chrono::steady_clock;
    auto const started = Clock::now();
    auto const total = request.timeout ? request.timeout : m_state->options().timeout;
    std::size_t hops = 0;
    while (true) {
        std::optional<std::chrono::milliseconds> remaining;
        if (total) {
            auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            if (elapsed >= *total)
                return std::unexpected(timed_out_error());
            remaining = *total - elapsed;
        }
        auto url = request.url;
        auto transfer = Transfer::start(m_state, std::move(request), remaining, send_options.abandon,
                                        send_options.abandon_ends_body);
        if (!transfer)
            return std::unexpected(std::move(transfer.error()));
        if (auto head = (*transfer)->wait_head(); !head)
            return std::unexpected(std::move(head.error()));
        auto const status = (*transfer)->status();
        auto const max_redirects = m_state->options().max_redirects;
        if (max_redirects == 0 || !is_redirect_status(status))
            return HttpResponse(std::move(*transfer), std::move(url));
        auto target = (*transfer)->redirect_url();
        if (!target)
            return HttpResponse(std::move(*transfer), std::move(url));
        auto next = next_redirect_request((*transfer)->request(), status, *target);
        if (!next)
            return HttpResponse(std::move(*transfer), std::move(url));
        if (hops == max_redirects)
            return std::unexpected(HttpError{.kind = HttpErrorKind::Transport, .timed_out = false, .message = "too many redirects"});
        ++hops;
        request = std::move(*next);
    }
}

} // namespace net
