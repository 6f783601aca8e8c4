/*
 * Holds what the sign-in and sign-out flows share: the slot for the one active sign-in, the
 * reading of browser requests, the building of addresses, and the event payloads. The slot is the
 * only state; it holds the running flow's AbortSignal, or null, and is touched only under its
 * lock. A request passes through parse_http_target, then redaction for printing, then
 * parse_callback_request_url, and its values are read by parse_query_param.
 */
#include "auth/corvenath/login_flow_support.h"

#include "auth/corvenath/log_component.h"
#include "logging/log_writer.h"
#include "logging/stderr_line.h"
#include "shell/app_handle.h"
#include "support/ascii.h"
#include "support/hex.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace auth_corvenath {

ActiveLoginFlow& active_login_flow()
{
    // NB: Never destroyed: a flow on a pool thread may still clear it while the process exits.
    static auto& ACTIVE_LOGIN_FLOW = *new ActiveLoginFlow;
    return ACTIVE_LOGIN_FLOW;
}

void print_auth_line(std::string_view text)
{
    logging::write_stderr_line(str_cat("[auth] ", text));
}

// Empties the slot and aborts the flow that was in it. With `only` set, a different flow in the
// slot is left alone and nothing happens. The signal fires after the lock is released, so whatever
// it wakes can take the slot at once.
void abort_active_login_flow(std::string_view reason, std::shared_ptr<AbortSignal> const& only)
{
    auto taken = active_login_flow().with_locked([&](auto& slot) {
        if (only && slot != only)
            return std::shared_ptr<AbortSignal>();
        return std::exchange(slot, nullptr);
    });
    // Two levels of empty: no result means the lock failed, a null pointer inside means there was
    // no flow to abort. Only the first is worth a warning.
    if (!taken) {
        logging::log_with_level(logging::LogLevel::Warn, LOG_COMPONENT, "auth.login.cancel_failed",
                                str_cat("failed to lock active login flow for ", reason));
        return;
    }
    if (!*taken)
        return;
    print_auth_line(str_cat("aborting active login flow: ", reason));
    logging::log_with_level(logging::LogLevel::Info, LOG_COMPONENT, "auth.login.cancelled",
                            str_cat("active login flow cancelled: ", reason));
    (*taken)->abort();
}

void clear_active_login_flow(std::shared_ptr<AbortSignal> const& flow)
{
    auto cleared = active_login_flow().with_locked([&](auto& slot) {
        // Compared by pointer, so a flow that ends late cannot wipe out the entry of the one
        // started after it.
        if (slot == flow)
            slot = nullptr;
    });
    (void)cleared; // a broken lock leaves nothing to clear
}

std::string normalize_auth_flavor(std::optional<std::string_view> flavor)
{
    if (flavor && ascii::to_lower(string_utils::trim_white_space(*flavor)) == "enterprise")
        return "enterprise";
    return "personal";
}

// Puts the sign-in request into the query of `base`, with its path replaced by `path`. The
// caller's values are encoded here, so they must come in plain; `redirect` has a query of its own
// and would otherwise break the outer one.
std::expected<std::string, std::string> build_corvenath_login_center_url(std::string_view base, std::string_view path,
    std::string_view redirect, std::string_view flavor, std::string_view device_id, std::string_view state)
{
    auto url = net::Url::parse(base);
    if (!url)
        return std::unexpected(str_cat("invalid login center url: ", url.error()));
    url->set_path(path);
    auto const flavor_value = net::form_encode(flavor);
    return url_with_query(std::move(*url), str_cat("system_name=", net::form_encode("Kelvo Desktop"), "&allowed_flavors=", flavor_value,
                           "&flavor=", flavor_value, "&channel=desktop&device_id=", net::form_encode(device_id),
                           "&redirect_uri=", net::form_encode(redirect), "&state=", net::form_encode(state)));
}

// Replaces the query; `query` must already be encoded. The fragment has to go as well, because the
// query is appended to the text and would otherwise end up inside the fragment.
std::string url_with_query(net::Url url, std::string_view query)
{
    url.set_query(std::nullopt);
    url.clear_fragment();
    return str_cat(url.to_string(), "?", query);
}

static bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Returns the second word of the first line: "GET /auth/login?code=1 HTTP/1.1" gives
// "/auth/login?code=1". A line with fewer than two words gives nothing.
std::optional<std::string> parse_http_target(std::string_view request)
{
    if (request.empty())
        return std::nullopt;
    auto line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    int piece = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_white(line[at]))
            ++at;
        auto const start = at;
        while (at < line.size() && !is_white(line[at]))
            ++at;
        // Reached when only white space was left, so there is no further word.
        if (at == start)
            break;
        if (++piece == 2)
            return std::string(line.substr(start, at - start));
    }
    return std::nullopt;
}

// Takes a full http or https address or a path starting with "/", which is completed with the
// listener's port. Other forms, such as "*", give nothing.
std::optional<net::Url> parse_callback_request_url(std::string_view target, std::uint16_t port)
{
    auto const trimmed = string_utils::trim_white_space(target);
    if (trimmed.empty())
        return std::nullopt;
    // Starts as an error, so a target that fits neither branch fails the check below.
    std::expected<net::Url, std::string> url = std::unexpected(std::string());
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
        url = net::Url::parse(trimmed);
    else if (trimmed.starts_with('/'))
        url = net::Url::parse(str_cat("http://127.0.0.1:", port, trimmed));
    if (!url)
        return std::nullopt;
    return std::move(*url);
}

// "a+b%2Fc" becomes "a b/c". A "%" without two hex digits after it, as in "100%" or "%zz", is kept
// as it is.
static std::string form_decode(std::string_view text)
{
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const c = text[at];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && at + 2 < text.size() && hex::digit_value(text[at + 1]) >= 0 &&
                   hex::digit_value(text[at + 2]) >= 0) {
            bytes += static_cast<char>(hex::digit_value(text[at + 1]) * 16 + hex::digit_value(text[at + 2]));
            at += 2;
        } else {
            bytes += c;
        }
    }
    // Converted only at the end, as one character may be spread over several escapes: %C3%A9 is a
    // single letter.
    return utf8::lossy(bytes);
}

// The first match wins. `code` or `code=` gives an empty string, a missing name gives nothing;
// names are decoded before they are compared.
std::optional<std::string> parse_query_param(net::Url const& url, std::string_view name)
{
    auto const query = url.query();
    if (!query)
        return std::nullopt;
    std::string_view left = *query;
    while (!left.empty()) {
        auto const end = left.find('&');
        auto pair = left.substr(0, end);
        left = end == std::string_view::npos ? std::string_view() : left.substr(end + 1);
        // Skips the gap in `a=1&&b=2`.
        if (pair.empty())
            continue;
        auto const equals = pair.find('=');
        if (form_decode(pair.substr(0, equals)) != name)
            continue;
        return equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
    }
    return std::nullopt;
}

static bool has_value(std::optional<net::Url> const& url, std::string_view name)
{
    if (!url)
        return false;
    auto value = parse_query_param(*url, name);
    return value && !string_utils::trim_white_space(*value).empty();
}

// "/auth/login?code=x&trace_id=ab12" becomes "path=/auth/login trace_id=ab12 has_code=true
// has_token=false has_google_token=false". Only the path and trace id are copied out.
std::string redact_callback_request_target(std::string_view target)
{
    auto path = string_utils::trim_white_space(target.substr(0, target.find('?')));
    std::optional<net::Url> url;
    if (auto absolute = net::Url::parse(target))
        url = std::move(*absolute);
    else if (auto relative = net::Url::parse(str_cat("http://127.0.0.1", target)))
        url = std::move(*relative);
    std::string trace_id;
    if (url)
        trace_id = parse_query_param(*url, "trace_id").value_or("");
    auto flag = [](bool on) { return on ? "true" : "false"; };
    return str_cat("path=", path.empty() ? std::string_view("<empty>") : path, " trace_id=", trace_id,
                   " has_code=", flag(has_value(url, "code")), " has_token=", flag(has_value(url, "token")),
                   " has_google_token=", flag(has_value(url, "google_access_token")));
}

// An absent value becomes null, so its key is still present in the event.
static OrderedJson text_or_null(std::optional<std::string> const& text)
{
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson to_json(AuthLoginCallbackPayload const& payload)
{
    OrderedJson json = OrderedJson::object();
    json["traceId"] = text_or_null(payload.trace_id);
    json["state"] = text_or_null(payload.state);
    json["hasGoogleToken"] = payload.google_access_token.has_value();
    json["code"] = text_or_null(payload.code);
    json["token"] = text_or_null(payload.token);
    json["googleAccessToken"] = text_or_null(payload.google_access_token);
    return json;
}

OrderedJson to_json(AuthLoginErrorPayload const& payload)
{
    OrderedJson json = OrderedJson::object();
    json["traceId"] = text_or_null(payload.trace_id);
    json["message"] = payload.message;
    return json;
}

void emit_auth_login_error(shell::AppHandle& app, std::optional<std::string> trace_id, std::string message)
{
    app.emit_event("auth:login-error", to_json(AuthLoginErrorPayload{std::move(trace_id), std::move(message)}));
}

void activate_main_window(shell::AppHandle& app)
{
    if (!app.window_exists("main"))
        return;
    // Each request stands alone: a window that refuses one still gets the others.
    (void)app.show_window("main");
    (void)app.unminimize_window("main");
    (void)app.focus_window("main");
}

// CRYPTO_memcmp needs equal lengths, so these are compared first; for equal lengths the time does
// not tell where the texts differ.
bool equal_in_constant_time(std::string_view left, std::string_view right)
{
    return left.size() == right.size() && CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

} // namespace auth_corvenath
