// The error value of every HTTP exchange. Callers decide on retries and texts from the kind alone; the message is
// for people and never holds a query value, a header value or a body. Plain value; any thread.
#pragma once

#include <string>

namespace net {

enum class HttpErrorKind {
    Connect,   // resolution, TCP connection or TLS handshake failed (an untrusted certificate or an old TLS
               // version included)
    Timeout,   // the request's time-out, or the idle-read limit, ran out after the connection stood
    Body,      // the head came, the body did not arrive whole, could not be decoded or stored, or was too large
    Request,   // the request could not be built: bad URL, method or header
    Abandoned, // the caller's abandon signal fired before the head came
    Transport, // anything else on the way (send errors, a connection closed before any reply)
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transport;
    // NB: A connect time-out is both a connect error and a time-out; callers test both flags.
    bool timed_out = false;
    std::string message = {};
    // A body error because the reply is larger than the request's bound (declared or as it came).
    bool too_large = false;
    // A connect error because the server offers only TLS versions below the floor; the message says so.
    bool old_tls = false;

    [[nodiscard]] bool is_connect() const { return kind == HttpErrorKind::Connect; }
    [[nodiscard]] bool is_timeout() const { return timed_out || kind == HttpErrorKind::Timeout; }
    [[nodiscard]] bool is_body() const { return kind == HttpErrorKind::Body; }
    [[nodiscard]] bool is_too_large() const { return too_large; }
    [[nodiscard]] std::string const& text() const { return message; }
};

} // namespace net
