// Sign-in journeys through the real kelvo-invoke against the fake identity service, each once where it works and
// once where it fails (a time-out among them, its budget scaled): the password, the one-time code, the access and
// Google tokens, the cookies and authorization the service sends back and credentials in the service address stay
// out of every file, every line of standard error and every answer but the one that hands the new token to the
// interface.
#include "auth/corvenath/browser_flow_fixture.h"
#include "security/leak_corpus.h"
#include "support/fake_http_service.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

using leak_corpus::Alphabet;
using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

TEST(SignInLeaks, PasswordCodeAndTokensStayWhereTheyBelong)
{
    auto service = test_support::FakeHttpService::start_fake("fake_identity_service.mjs");
    ASSERT_NE(service, nullptr);
    Corpus corpus;
    auto const password = corpus.plant(MarkerKind::Password, Alphabet::Text).value;
    auto const code = corpus.plant(MarkerKind::OneTimeCode).value;
    auto const access = corpus.plant(MarkerKind::AccessToken).value;
    auto const google = corpus.plant(MarkerKind::GoogleToken).value;
    auto const cookie = corpus.plant(MarkerKind::CookieHeader).value;
    auto const authorization = corpus.plant(MarkerKind::AuthorizationHeader).value;
    auto const user_info = corpus.plant(MarkerKind::UrlUserInfo).value;

    // Every reply of the service carries a cookie and an authorization of its own, as a careless proxy would.
    json const echoed{{"Set-Cookie", "session=" + cookie + "; HttpOnly"}, {"Authorization", "Bearer " + authorization},
                      {"Retry-After", "0"}};
    auto reply = [&](json fields) {
        fields["headers"] = echoed;
        return fields;
    };
    json const token_body{{"data", {{"access_token", access}}}};
    service->script("POST", "/api/corvenath/auth/local/login", json::array({
        reply({{"bodyJson", token_body}}),
        reply({{"status", 401}, {"bodyJson", {{"message", "bad credentials"}}}}),
        reply({{"bodyJson", token_body}, {"truncateAt", 20}}),
        {{"noReply", true}}, // the scaled budget runs out
    }));
    service->script("POST", "/api/corvenath/auth/desktop/exchange", json::array({
        reply({{"bodyJson", token_body}}),
        reply({{"status", 500}, {"body", "upstream failed"}}),
    }));
    service->script("GET", "/api/corvenath/auth/me", json::array({
        // A retried attempt: the retry records must not copy what the failed answer carried.
        reply({{"status", 503}, {"body", "busy"}}),
        reply({{"bodyJson", {{"data", {{"id", "user-1"}}}}}}),
        reply({{"status", 403}, {"bodyJson", {{"code", "forbidden"}, {"message", "no access"}}}}),
    }));
    service->script("GET", "/api/corvenath/auth/logout", json::array({
        reply({{"bodyJson", {{"data", nullptr}}}}),
        reply({{"status", 500}, {"body", "logout failed"}}),
    }));

    auto const base = service->http_base();
    auto const closed = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(leak_corpus::closed_port());
    auto const with_user_info = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(service->http_port());
    json const login{{"corvenathAuthBase", base}, {"username", "alice"}, {"password", password}};
    json const exchange{{"corvenathAuthBase", base}, {"code", code}, {"state", "state-1"}, {"deviceId", "device-1"}};
    json const me{{"corvenathAuthBase", base}, {"token", access}};
    json const logout{{"corvenathAuthBase", base}, {"token", access}, {"googleAccessToken", google}};
    auto at = [](json args, std::string const& address) {
        args["corvenathAuthBase"] = address;
        return args;
    };

    leak_corpus::LeakSession session(leak_corpus::LeakSession::Env{
        {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}, {"KELVO_INVOKE_WAIT_SCALE", std::to_string(test_support::WAIT_SCALE)}});
    struct Step {
        char const* command;
        json args;
        bool succeeds;
    };
    Step const steps[] = {
        {"corvenath_local_login", login, true},
        {"corvenath_local_login", login, false},               // bad status
        {"corvenath_local_login", login, false},               // cut body
        {"corvenath_local_login", at(login, closed), false},   // closed port, credentials in the address
        {"corvenath_local_login", at(login, with_user_info), false}, // time-out, credentials in the address
        {"exchange_corvenath_desktop_code", exchange, true},
        {"exchange_corvenath_desktop_code", exchange, false},
        {"exchange_corvenath_desktop_code", at(exchange, closed), false},
        {"corvenath_current_user", at(me, with_user_info), true},
        {"corvenath_current_user", me, false},
        {"corvenath_current_user", at(me, closed), false},
        {"corvenath_logout", logout, true},
        {"corvenath_logout", logout, false},                   // bad status
        {"corvenath_logout", at(logout, closed), false},
    };
    for (auto const& step : steps) {
        auto const answer = session.call(step.command, step.args);
        EXPECT_EQ(answer.contains("ok"), step.succeeds) << step.command << ": " << answer.dump();
    }
    session.finish_and_scan(corpus);

    leak_corpus::expect_no_leak(corpus, {
        {"^interface answer to (corvenath_local_login|exchange_corvenath_desktop_code)$", MarkerKind::AccessToken,
         "the sign-in answer hands the new access token to the interface, which keeps the session"},
    });
    EXPECT_EQ(service->requests_to("/api/corvenath/auth/me").size(), 3u) << "the first look-up was retried once";
    // The markers did reach the service, so their absence elsewhere means something.
    std::string sent;
    for (auto const& request : service->requests()) {
        sent += request.value("target", "") + request.value("body", "");
        for (auto const& header : request["headers"])
            sent += header[1].get<std::string>();
    }
    for (auto const& marker : {password, code, access, google}) {
        auto const escaped = json(marker).dump();
        EXPECT_NE(sent.find(escaped.substr(1, escaped.size() - 2)), std::string::npos) << marker;
    }
}

// The browser's callback on the loopback listener carries the one-time code or the tokens: they reach the
// interface in the callback event, by design, and nowhere else, whether the callback completes the flow or not.
TEST(SignInLeaks, TheBrowserCallbackHandsItsCodeAndTokensOnlyToTheInterface)
{
    Corpus corpus;
    auto const code = corpus.plant(MarkerKind::OneTimeCode).value;
    auto const token = corpus.plant(MarkerKind::AccessToken).value;
    auto const google = corpus.plant(MarkerKind::GoogleToken).value;
    gateway_test::TempDir peer("leak-browser");
    std::filesystem::create_directories(peer.path() / "bin");
    std::filesystem::create_symlink(std::filesystem::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_xdg_open.sh",
                                    peer.path() / "bin/xdg-open");
    char const* path = std::getenv("PATH");
    leak_corpus::LeakSession session(leak_corpus::LeakSession::Env{
        {"PATH", (peer.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"FAKE_XDG_OPEN_RECORD", (peer.path() / "opened.txt").string()},
        {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
    });
    // The loopback port in the last address the browser was asked to open (as 127.0.0.1%3A{port}).
    auto listener_port = [&] {
        auto const opened = gateway_test::read_file(peer.path() / "opened.txt");
        std::smatch match;
        std::string const last = opened.substr(opened.rfind("https://") == std::string::npos ? 0 : opened.rfind("https://"));
        if (!std::regex_search(last, match, std::regex("127\\.0\\.0\\.1%3A([0-9]+)")))
            return std::uint16_t{0};
        return static_cast<std::uint16_t>(std::stoi(match[1]));
    };
    json const flow{{"authBackend", "corvenath"}, {"cloudWebUrl", "https://id.example.test/app"}, {"deviceId", "dev-1"},
                    {"traceId", "tr"}};
    struct Callback {
        char const* name;
        std::string target;
        char const* event;
    };
    Callback const callbacks[] = {
        {"code", "/auth/login?code=" + code + "&state=tr&trace_id=tr", "auth:login-callback"},
        {"code with another state", "/auth/login?code=" + code + "&state=other", "auth:login-error"},
        {"refused with a code", "/auth/login?error=access_denied&code=" + code + "&state=tr", "auth:login-error"},
        {"tokens without a trace", "/auth/login?token=" + token + "&google_access_token=" + google, "auth:login-error"},
    };
    for (auto const& callback : callbacks) {
        SCOPED_TRACE(callback.name);
        EXPECT_EQ(session.call("start_login_flow", flow), (json{{"ok", nullptr}}));
        auto const port = listener_port();
        ASSERT_NE(port, 0);
        (void)browser_flow_test::browser_get(port, browser_flow_test::get_request(callback.target));
        EXPECT_TRUE(session.process().read_event(callback.event));
    }
    // A cloud sign-in hands the tokens over.
    EXPECT_EQ(session.call("start_login_flow", {{"cloudWebUrl", "https://cloud.example.test"}, {"traceId", "t-2"}}),
              (json{{"ok", nullptr}}));
    auto const port = listener_port();
    (void)browser_flow_test::browser_get(port, browser_flow_test::get_request(
        "/auth/login?token=" + token + "&trace_id=t-2&google_access_token=" + google));
    EXPECT_TRUE(session.process().read_event("auth:login-callback"));
    session.finish_and_scan(corpus);

    leak_corpus::expect_no_leak(corpus, {
        {"^interface event auth:login-callback$", MarkerKind::OneTimeCode, "the interface exchanges the code"},
        {"^interface event auth:login-callback$", MarkerKind::AccessToken, "the interface keeps the session"},
        {"^interface event auth:login-callback$", MarkerKind::GoogleToken, "the interface keeps the session"},
    });
}

} // namespace
