#include "auth/corvenath/callback_http.h"

#include "auth/corvenath/login_flow_support.h"
#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/utf8.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace auth_corvenath {

static constexpr std::size_t READ_PIECE = 2048;
static constexpr std::size_t REQUEST_CEILING = 65'535;

std::expected<std::string, RequestReadError> read_http_request(int connection, AbortSignal const* signal,
                                                               std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::string buffer;
    char piece[READ_PIECE];
    for (;;) {
        switch (wait_readable(connection, signal, deadline)) {
        case WaitEnd::Ready:
            break;
        case WaitEnd::Aborted:
            return std::unexpected(RequestReadError{.kind = RequestReadFailure::Aborted, .text = {}});
        case WaitEnd::TimedOut:
            return std::unexpected(RequestReadError{.kind = RequestReadFailure::Silent, .text = {}});
        case WaitEnd::Failed:
            return std::unexpected(RequestReadError{
                .kind = RequestReadFailure::Failed,
                .text = str_cat("login callback read failed: ", std::error_code(errno, std::generic_category()).message())});
        }
        ssize_t got = ::recv(connection, piece, sizeof piece, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0)
            return std::unexpected(RequestReadError{
                .kind = RequestReadFailure::Failed,
                .text = str_cat("login callback read failed: ", std::error_code(errno, std::generic_category()).message())});
        if (got == 0) {
            if (buffer.empty())
                return std::unexpected(RequestReadError{.kind = RequestReadFailure::Empty, .text = "empty login callback request"});
            break;
        }
        buffer.append(piece, static_cast<std::size_t>(got));
        if (buffer.size() > REQUEST_CEILING || buffer.find("\r\n\r\n") != std::string::npos)
            break;
    }
    return utf8::lossy(buffer);
}

std::expected<void, std::string> write_simple_response(int connection, std::string_view status_line,
                                                       std::string_view content_type, std::string_view body)
{
    auto bytes = str_cat(status_line, "\r\nContent-Type: ", content_type, "\r\nContent-Length: ", body.size(),
                         "\r\nConnection: close\r\n\r\n", body);
    std::string_view left = bytes;
    while (!left.empty()) {
        ssize_t sent = ::send(connection, left.data(), left.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            auto error = sent == 0 ? std::string("write zero") : std::error_code(errno, std::generic_category()).message();
            return std::unexpected(str_cat("write callback response failed: ", error));
        }
        left.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

static constexpr std::string_view STATUS_OK = "HTTP/1.1 200 OK";
static constexpr std::string_view HTML_TYPE = "text/html; charset=utf-8";

// Every caller drops a failed write: the browser may have gone, and the flow does not depend on it.
void write_no_content_response(int connection)
{
    (void)write_simple_response(connection, "HTTP/1.1 204 No Content", "text/plain", "");
}

void write_acknowledgement_response(int connection)
{
    (void)write_simple_response(connection, STATUS_OK, "application/json; charset=utf-8", R"({"ok":true})");
}

void write_login_waiting_response(int connection)
{
    (void)write_simple_response(connection, STATUS_OK, HTML_TYPE, login_waiting_page());
}

void write_login_callback_response(int connection, LoginPageKind kind, std::string_view locale,
                                   std::string_view member_center_url, bool show_member_center)
{
    (void)write_simple_response(connection, STATUS_OK, HTML_TYPE,
                                render_login_callback_body(kind, locale, member_center_url, show_member_center));
}

std::string_view login_waiting_page()
{
    return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kelvo</title>
<style>
html, body { margin: 0; min-height: 100%; }
body {
  min-height: 100vh; display: flex; align-items: center; justify-content: center; color: #ecf7ff;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  background: radial-gradient(circle at 12% 10%, rgba(120, 200, 255, .18), transparent 42%),
              linear-gradient(135deg, #04101c 0%, #05111f 100%);
}
.card {
  box-sizing: border-box; width: calc(100% - 32px); max-width: 520px; margin: 0 16px; padding: 30px;
  border-radius: 24px; background: rgba(9, 28, 48, .72); border: 1px solid rgba(150, 210, 255, .14);
  box-shadow: 0 30px 80px rgba(0, 0, 0, .45); backdrop-filter: blur(18px);
}
.eyebrow {
  display: inline-flex; align-items: center; gap: 8px; padding: 6px 12px; border-radius: 999px;
  font-size: 12px; font-weight: 700; letter-spacing: .18em; text-transform: uppercase;
  color: #7fe3ff; background: rgba(127, 227, 255, .08);
}
.dot { width: 10px; height: 10px; border-radius: 50%; background: #5ef2b1; box-shadow: 0 0 12px #5ef2b1; }
h1 { margin: 18px 0 10px; font-size: 32px; line-height: 1.15; }
p { margin: 0; font-size: 16px; line-height: 1.5; color: #9fb4c8; }
</style>
</head>
<body>
<section class="card">
<div class="eyebrow"><span class="dot"></span>Kelvo</div>
<h1>Waiting for sign-in</h1>
<p>Authorization is still in progress. Please wait a moment...</p>
</section>
</body>
</html>
)";
}

static bool is_chinese(std::string_view locale)
{
    return ascii::equals_ignoring_case(locale, "zh");
}

static std::string html_escape(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

static constexpr std::string_view ICON_ATTRIBUTES = R"(viewBox="0 0 24 24" fill="none" aria-hidden="true")";

static std::string icon_of(LoginPageKind kind)
{
    switch (kind) {
    case LoginPageKind::Complete:
        return str_cat(R"(<svg class="icon success" )", ICON_ATTRIBUTES,
                       R"(><rect x="2" y="3" width="20" height="14" rx="2"/><path d="M8 21h8M12 17v4"/><path d="M8.5 10l2.5 2.5 4.5-4.5"/></svg>)");
    case LoginPageKind::InProgress:
        return str_cat(R"(<svg class="icon processing" )", ICON_ATTRIBUTES,
                       R"(><circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/></svg>)");
    case LoginPageKind::Failed:
        return str_cat(R"(<svg class="icon failed" )", ICON_ATTRIBUTES,
                       R"(><rect x="2" y="3" width="20" height="14" rx="2"/><path d="M8 21h8M12 17v4"/><path d="M9.5 7.5l5 5M14.5 7.5l-5 5"/></svg>)");
    }
    return {};
}

struct PageTexts {
    std::string_view title;
    std::string_view heading;
    std::string_view subline; // empty: none
};

static PageTexts texts_of(LoginPageKind kind, bool chinese)
{
    switch (kind) {
    case LoginPageKind::Complete:
        return chinese ? PageTexts{"登录成功", "登录成功", ""} : PageTexts{"Sign-in complete", "Sign-in complete", ""};
    case LoginPageKind::InProgress:
        return chinese ? PageTexts{"正在完成登录", "正在完成登录", "请返回 Kelvo 查看登录结果"}
                       : PageTexts{"Completing sign-in", "Completing sign-in", "Return to Kelvo to view the result"};
    case LoginPageKind::Failed:
        return chinese ? PageTexts{"登录失败", "登录失败", ""} : PageTexts{"Login Failed", "Sign-in failed", ""};
    }
    return {};
}

static constexpr std::string_view RESULT_STYLE = R"(
html, body { margin: 0; min-height: 100%; }
body { background: #f4fff9; color: #171717; font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
.page { min-height: 100vh; display: flex; align-items: center; justify-content: center; box-sizing: border-box; padding: 40px; }
.panel { width: 100%; max-width: 260px; display: flex; flex-direction: column; align-items: center; text-align: center; }
.icon { width: 64px; height: 64px; stroke: #171717; stroke-width: 2; stroke-linecap: round; stroke-linejoin: round; }
.icon.failed { stroke: #c2410c; }
h1 { margin: 20px 0 0; font-size: 28px; font-weight: 760; }
.subline { margin: 10px 0 0; font-size: 15px; color: #737373; text-align: center; }
.actions { margin-top: 28px; }
.button { display: inline-flex; align-items: center; justify-content: center; box-sizing: border-box; width: 211px; height: 58px;
  border-radius: 14px; background: #111111; color: #ffffff; font-size: 22px; font-weight: 650; text-decoration: none;
  transition: transform .15s ease, opacity .15s ease; }
.button:hover { transform: translateY(-1px); opacity: .92; }
.countdown { box-sizing: border-box; width: 211px; margin-top: 24px; padding: 10px 14px; border-radius: 999px;
  background: rgba(17, 17, 17, .035); color: #c7c7c7; font-size: 15px; }
@media (max-width: 640px) {
  .page { padding: 24px; }
  .panel { max-width: 232px; }
  .actions, .button, .countdown { width: 100%; }
  .button { height: 54px; font-size: 20px; }
  h1 { font-size: 26px; }
}
)";

static constexpr std::string_view RESULT_SCRIPT = R"(
document.addEventListener("DOMContentLoaded", function () {
  var left = 60;
  var chinese = document.documentElement.lang === "zh-CN";
  var box = document.getElementById("countdown");
  function show() { box.textContent = chinese ? "页面将在 " + left + " 秒后关闭" : "This page will close in " + left + " seconds"; }
  show();
  var timer = setInterval(function () {
    left -= 1;
    show();
    if (left <= 0) {
      clearInterval(timer);
      window.close();
      window.location.replace("about:blank");
    }
  }, 1000);
});
)";

std::string render_login_callback_body(LoginPageKind kind, std::string_view locale, std::string_view member_center_url,
                                       bool show_member_center)
{
    bool const chinese = is_chinese(locale);
    auto const texts = texts_of(kind, chinese);
    std::string subline = texts.subline.empty() ? std::string() : str_cat(R"(<p class="subline">)", texts.subline, "</p>\n");
    std::string actions;
    if (kind == LoginPageKind::Complete && show_member_center)
        actions = str_cat(R"(<div class="actions"><a class="button" href=")", html_escape(member_center_url),
                          R"(" target="_blank" rel="noreferrer">)", chinese ? "前往会员中心" : "Go to member center",
                          "</a></div>\n");
    return str_cat("<!DOCTYPE html>\n<html lang=\"", chinese ? "zh-CN" : "en", "\">\n<head>\n<meta charset=\"utf-8\">\n",
                   "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>", texts.title,
                   "</title>\n<style>", RESULT_STYLE, "</style>\n<script>", RESULT_SCRIPT, "</script>\n</head>\n<body>\n",
                   "<main class=\"page\">\n<section class=\"panel\" aria-labelledby=\"login-status-title\">\n", icon_of(kind),
                   "\n<h1 id=\"login-status-title\">", texts.heading, "</h1>\n", subline, actions,
                   "<div class=\"countdown\" id=\"countdown\">",
                   chinese ? "页面将在 60 秒后关闭" : "This page will close in 60 seconds",
                   "</div>\n</section>\n</main>\n</body>\n</html>\n");
}

std::expected<void, std::string> serve_activate_app_listener(shell::AppHandle& app, BoundListener const& listener,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             std::chrono::milliseconds read_limit, AbortSignal const* abort)
{
    for (;;) {
        auto accepted = accept_connection(listener, abort, deadline);
        if (accepted.end == WaitEnd::TimedOut || accepted.end == WaitEnd::Aborted)
            return {};
        if (accepted.end == WaitEnd::Failed)
            return std::unexpected(str_cat("activate app accept failed: ", accepted.error));
        int const connection = accepted.connection.get();
        auto request = read_http_request(connection, abort, read_limit);
        if (!request) {
            // A connection that never spoke is closed unanswered; a browser's spare pre-connection expects no reply.
            if (request.error().kind != RequestReadFailure::Silent)
                write_no_content_response(connection);
            continue;
        }
        auto target = parse_http_target(*request);
        if (target && target->starts_with("/auth/activate-app")) {
            activate_main_window(app);
            write_acknowledgement_response(connection);
            return {};
        }
        write_no_content_response(connection);
    }
}

} // namespace auth_corvenath
