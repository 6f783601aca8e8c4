// What the browser flows' loopback servers put on the wire: one request read per connection, the reply format,
// the standard replies, the result and waiting pages, and the sign-out activation listener. Blocking; any thread.
#pragma once

#include "auth/corvenath/loopback_socket.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace auth_corvenath {

// How long an accepted connection may take to send its request. Browsers open idle pre-connections; one that
// never speaks must not stall the one-at-a-time loop.
inline constexpr std::chrono::milliseconds REQUEST_READ_LIMIT{5'000};
inline constexpr std::chrono::seconds ACTIVATE_LISTENER_LIMIT{75};

enum class RequestReadFailure { Empty, Failed, Silent, Aborted };

struct RequestReadError {
    RequestReadFailure kind = RequestReadFailure::Failed;
    std::string text; // "empty login callback request", "login callback read failed: {error}"
};

// Reads in pieces of at most 2048 bytes until a blank line (CR LF CR LF anywhere), more than 65,535 bytes or the
// peer's end; the bytes as UTF-8 text, invalid sequences replaced. Silent: nothing complete within `limit`.
[[nodiscard]] std::expected<std::string, RequestReadError> read_http_request(int connection, AbortSignal const* signal,
    std::chrono::milliseconds limit = REQUEST_READ_LIMIT);

// "{status}\r\nContent-Type: {type}\r\nContent-Length: {bytes}\r\nConnection: close\r\n\r\n{body}", all of it.
// Error: "write callback response failed: {error}".
[[nodiscard]] std::expected<void, std::string> write_simple_response(int connection, std::string_view status_line,
    std::string_view content_type, std::string_view body);

void write_no_content_response(int connection);
void write_acknowledgement_response(int connection);
void write_login_waiting_response(int connection);

enum class LoginPageKind { Complete = 0, InProgress = 1, Failed = 2 };

// A locale of exactly "zh" in any ASCII case gives the Chinese page, anything else the English one. The
// member-centre address is HTML-escaped into the button's href.
[[nodiscard]] std::string render_login_callback_body(LoginPageKind kind, std::string_view locale,
    std::string_view member_center_url, bool show_member_center);
[[nodiscard]] std::string_view login_waiting_page();

void write_login_callback_response(int connection, LoginPageKind kind, std::string_view locale,
    std::string_view member_center_url, bool show_member_center);

// Serves one connection at a time until "/auth/activate-app…" arrives (success), accepting fails ("activate app
// accept failed: {error}"), or the deadline passes or `abort` is set (success, silently). Everything else gets the
// 204 reply.
[[nodiscard]] std::expected<void, std::string> serve_activate_app_listener(shell::AppHandle& app,
    BoundListener const& listener, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds read_limit = REQUEST_READ_LIMIT, AbortSignal const* abort = nullptr);

} // namespace auth_corvenath
