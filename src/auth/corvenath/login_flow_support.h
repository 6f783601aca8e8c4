// The pieces the browser sign-in and sign-out flows are built from: the one running sign-in's slot, the argument
// normalisers, the login-centre address, the reading of the loopback request, the event payloads and bringing
// the main window forward. Pure functions apart from the slot (thread-safe) and the two that talk to the shell.
#pragma once

#include "auth/corvenath/loopback_socket.h"
#include "net/url.h"
#include "support/json.h"
#include "support/poisonable_mutex.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace auth_corvenath {

// The running sign-in's abort handle; empty when none runs.
using ActiveLoginFlow = PoisonableMutex<std::shared_ptr<AbortSignal>>;
ActiveLoginFlow& active_login_flow();

// Takes the handle out and aborts its flow (which then closes its listener and emits nothing). With `only`, the
// flow is aborted only while the slot still holds that one: a start never ends a later start's flow.
void abort_active_login_flow(std::string_view reason, std::shared_ptr<AbortSignal> const& only = nullptr);
// Takes the handle out when it is still `flow`'s own: a flow that ends never clears a later one's slot.
void clear_active_login_flow(std::shared_ptr<AbortSignal> const& flow);

// "[auth] {text}" and a line feed on standard error, always: the flows' progress lines (never a secret in them).
void print_auth_line(std::string_view text);

// "enterprise" when the trimmed text equals it in any ASCII case, else "personal".
[[nodiscard]] std::string normalize_auth_flavor(std::optional<std::string_view> flavor);

// The base with `path`, no query or fragment, and the form-encoded pairs system_name, allowed_flavors, flavor,
// channel, device_id, redirect_uri, state. Error: "invalid login center url: {error}".
[[nodiscard]] std::expected<std::string, std::string> build_corvenath_login_center_url(std::string_view base,
    std::string_view path, std::string_view redirect, std::string_view flavor, std::string_view device_id,
    std::string_view state);

// The address without its fragment and with exactly `query` (already form-encoded) as its query: the bytes stay
// as written, escapes in upper case.
[[nodiscard]] std::string url_with_query(net::Url url, std::string_view query);

// The second white-space separated token of the request's first line.
[[nodiscard]] std::optional<std::string> parse_http_target(std::string_view request);
// An absolute http(s) target as it is, or "/…" against http://127.0.0.1:{port}.
[[nodiscard]] std::optional<net::Url> parse_callback_request_url(std::string_view target, std::uint16_t port);
// The form-decoded value of the first pair whose decoded name is `name`; a pair without "=" is empty.
[[nodiscard]] std::optional<std::string> parse_query_param(net::Url const& url, std::string_view name);
// "path={path} trace_id={trace_id} has_code={b} has_token={b} has_google_token={b}": no secret value ever.
[[nodiscard]] std::string redact_callback_request_target(std::string_view target);

struct AuthLoginCallbackPayload {
    std::optional<std::string> trace_id;
    std::optional<std::string> state;
    std::optional<std::string> code;
    std::optional<std::string> token;
    std::optional<std::string> google_access_token;
};
// {traceId, state, hasGoogleToken, code, token, googleAccessToken}, absent values as null.
[[nodiscard]] OrderedJson to_json(AuthLoginCallbackPayload const& payload);

struct AuthLoginErrorPayload {
    std::optional<std::string> trace_id;
    std::string message;
};
[[nodiscard]] OrderedJson to_json(AuthLoginErrorPayload const& payload);

void emit_auth_login_error(shell::AppHandle& app, std::optional<std::string> trace_id, std::string message);

// Show, unminimise and focus the window "main", each step whatever the others did; nothing without the window.
void activate_main_window(shell::AppHandle& app);

// Texts equal in length and bytes, compared without an early exit.
[[nodiscard]] bool equal_in_constant_time(std::string_view left, std::string_view right);

} // namespace auth_corvenath
