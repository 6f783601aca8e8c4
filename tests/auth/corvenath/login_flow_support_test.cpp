// The pieces of the browser flows that need no browser: argument normalisers, the login-centre address, the
// reading of a loopback request and its target, the redacted diagnostic line, the event payloads, the replies on
// the wire and the activation listener against a raw-socket client.
#include "auth/corvenath/callback_http.h"
#include "auth/corvenath/credential_store.h"
#include "auth/corvenath/login_flow_support.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

using namespace auth_corvenath;
using namespace std::chrono_literals;

namespace {

TEST(LoginFlowArguments, EnvironmentKeysAndAccounts)
{
    struct Case {
        std::optional<std::string_view> env;
        std::string_view normalized;
        std::string_view account;
    };
    for (auto const& c : std::initializer_list<Case>{
             {std::nullopt, "prod", "api_key"},
             {"", "prod", "api_key"},
             {" \t ", "prod", "api_key"},
             {"  PROD ", "prod", "api_key"},
             {"Test", "test", "api_key_test"},
             {"pre release", "pre release", "api_key_pre_release"},
             {" qa.2 ", "qa.2", "api_key_qa_2"},
             {"production", "production", "api_key_production"},
             {"ÉTÉ-x_1", "été-x_1", "api_key__t_-x_1"},
         }) {
        SCOPED_TRACE(c.env.value_or("<none>"));
        EXPECT_EQ(normalize_env_key(c.env), c.normalized);
        EXPECT_EQ(keychain_api_key_account_for_env(c.env), c.account);
    }
}

TEST(LoginFlowArguments, Flavor)
{
    for (auto [text, flavor] : std::initializer_list<std::pair<std::optional<std::string_view>, std::string_view>>{
             {" Enterprise ", "enterprise"}, {"ENTERPRISE", "enterprise"}, {"personal", "personal"},
             {"", "personal"}, {std::nullopt, "personal"}, {"enterprises", "personal"}}) {
        SCOPED_TRACE(text.value_or("<none>"));
        EXPECT_EQ(normalize_auth_flavor(text), flavor);
    }
}

TEST(LoginCenterAddress, PairsInOrderFormEncoded)
{
    auto url = build_corvenath_login_center_url("https://id.example.test/old/path?x=1#frag", "/authorize",
                                                "http://127.0.0.1:5000/auth/login?trace_id=t 1", "personal", "dev/1", "t 1");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "https://id.example.test/authorize?system_name=Kelvo+Desktop&allowed_flavors=personal&flavor=personal"
                    "&channel=desktop&device_id=dev%2F1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fauth%2Flogin%3Ftrace_id%3Dt+1"
                    "&state=t+1");
    auto bad = build_corvenath_login_center_url("::bad", "/authorize", "r", "personal", "d", "s");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid login center url: ")) << bad.error();
}

TEST(LoopbackRequest, Target)
{
    struct Case {
        std::string_view request;
        std::optional<std::string_view> target;
    };
    for (auto const& c : std::initializer_list<Case>{
             {"GET /auth/login?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/auth/login?a=1"},
             {"GET    /x     HTTP/1.1\r\n", "/x"},
             {"GET\r\n/x y\r\n", std::nullopt},
             {"GET", std::nullopt},
             {"", std::nullopt},
             {"POST /only-two", "/only-two"},
         }) {
        SCOPED_TRACE(c.request);
        auto target = parse_http_target(c.request);
        EXPECT_EQ(target ? std::optional<std::string_view>(*target) : std::nullopt, c.target);
    }
}

TEST(LoopbackRequest, CallbackAddressAndQuery)
{
    auto url = parse_callback_request_url("  /auth/login?a=1&a=2&b=x%20y+z&Name=1&flag  ", 51234);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), "127.0.0.1");
    EXPECT_EQ(url->port(), 51234);
    EXPECT_EQ(url->path(), "/auth/login");
    EXPECT_EQ(parse_query_param(*url, "a"), "1");
    EXPECT_EQ(parse_query_param(*url, "b"), "x y z");
    EXPECT_EQ(parse_query_param(*url, "name"), std::nullopt);
    EXPECT_EQ(parse_query_param(*url, "flag"), "");
    EXPECT_EQ(parse_query_param(*url, "missing"), std::nullopt);
    EXPECT_FALSE(parse_callback_request_url("auth/login", 1));
    EXPECT_FALSE(parse_callback_request_url("   ", 1));
    auto absolute = parse_callback_request_url("https://elsewhere.test/p?code=c", 1);
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->host(), "elsewhere.test");
    auto bad_utf8 = parse_callback_request_url("/p?v=%FF", 1);
    ASSERT_TRUE(bad_utf8);
    EXPECT_EQ(parse_query_param(*bad_utf8, "v"), "\xEF\xBF\xBD");
}

TEST(LoopbackRequest, RedactedTargetNamesNoSecret)
{
    EXPECT_EQ(redact_callback_request_target("/auth/login?trace_id=t1&code=%20&token=secret-token"),
              "path=/auth/login trace_id=t1 has_code=false has_token=true has_google_token=false");
    EXPECT_EQ(redact_callback_request_target("?code=secret-code&google_access_token=g"),
              "path=<empty> trace_id= has_code=true has_token=false has_google_token=true");
}

TEST(LoginEvents, PayloadsKeepKeyOrderAndNulls)
{
    EXPECT_EQ(to_json(AuthLoginCallbackPayload{.trace_id = "t", .state = std::nullopt, .code = std::nullopt,
                                               .token = "k", .google_access_token = "g"})
                  .dump(),
              R"({"traceId":"t","state":null,"hasGoogleToken":true,"code":null,"token":"k","googleAccessToken":"g"})");
    EXPECT_EQ(to_json(AuthLoginErrorPayload{std::nullopt, "m"}).dump(), R"({"traceId":null,"message":"m"})");
}

// A connected pair of sockets: the server's end and a raw client.
struct SocketPair {
    SocketFd server;
    SocketFd client;
    SocketPair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = SocketFd(fds[0]);
        client = SocketFd(fds[1]);
    }
    void send(std::string_view bytes) const { ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    std::string receive_all() const
    {
        std::string all;
        char piece[4096];
        for (ssize_t got; (got = ::recv(client.get(), piece, sizeof piece, 0)) > 0;)
            all.append(piece, static_cast<std::size_t>(got));
        return all;
    }
};

TEST(LoopbackRequest, ReadingStopsAtTheBlankLineTheEndOrTheCeiling)
{
    {
        SocketPair pair;
        auto reader = std::async(std::launch::async, [&] { return read_http_request(pair.server.get(), nullptr, 5s); });
        pair.send("GET /a HTTP/1.1\r\n");
        std::this_thread::yield();
        pair.send("Host: x\r\n\r\nbody-not-awaited");
        auto request = reader.get();
        ASSERT_TRUE(request);
        EXPECT_TRUE(request->starts_with("GET /a HTTP/1.1\r\n"));
    }
    {
        SocketPair pair;
        pair.send("GET /no-blank-line");
        ::shutdown(pair.client.get(), SHUT_WR);
        EXPECT_EQ(read_http_request(pair.server.get(), nullptr, 5s).value_or(""), "GET /no-blank-line");
    }
    {
        SocketPair pair;
        ::shutdown(pair.client.get(), SHUT_WR);
        auto empty = read_http_request(pair.server.get(), nullptr, 5s);
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().kind, RequestReadFailure::Empty);
        EXPECT_EQ(empty.error().text, "empty login callback request");
    }
    {
        SocketPair pair;
        auto writer = std::async(std::launch::async, [&] { pair.send(std::string(70'000, 'a')); });
        auto big = read_http_request(pair.server.get(), nullptr, 5s);
        ASSERT_TRUE(big);
        EXPECT_GT(big->size(), 65'535u);
        EXPECT_LE(big->size(), 65'535u + 2048u);
        pair.server.reset();
        writer.wait();
    }
    {
        SocketPair pair;
        pair.send("GET /half");
        auto silent = read_http_request(pair.server.get(), nullptr, 100ms);
        ASSERT_FALSE(silent);
        EXPECT_EQ(silent.error().kind, RequestReadFailure::Silent);
    }
    {
        SocketPair pair;
        auto abort = AbortSignal::create();
        abort->abort();
        auto aborted = read_http_request(pair.server.get(), abort.get(), 5s);
        ASSERT_FALSE(aborted);
        EXPECT_EQ(aborted.error().kind, RequestReadFailure::Aborted);
    }
}

TEST(LoopbackReplies, WireFormatCountsBytes)
{
    struct Case {
        std::function<void(int)> write;
        std::string_view head;
        std::size_t length;
    };
    auto const chinese = render_login_callback_body(LoginPageKind::Complete, "zh", "https://m.test/account", true);
    ASSERT_GT(chinese.size(), std::string_view("登录成功").size());
    for (auto const& c : std::initializer_list<Case>{
             {write_no_content_response, "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n", 0},
             {write_acknowledgement_response,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 11\r\n", 11},
             {[](int fd) { write_login_callback_response(fd, LoginPageKind::Complete, "zh", "https://m.test/account", true); },
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", chinese.size()},
         }) {
        SocketPair pair;
        c.write(pair.server.get());
        pair.server.reset();
        auto reply = pair.receive_all();
        SCOPED_TRACE(reply.substr(0, 80));
        EXPECT_TRUE(reply.starts_with(c.head));
        EXPECT_NE(reply.find("Content-Length: " + std::to_string(c.length) + "\r\nConnection: close\r\n\r\n"), std::string::npos);
        auto const body = reply.substr(reply.find("\r\n\r\n") + 4);
        EXPECT_EQ(body.size(), c.length);
    }
    SocketPair pair;
    pair.client.reset();
    auto failed = write_simple_response(pair.server.get(), "HTTP/1.1 200 OK", "text/plain", "x");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("write callback response failed: ")) << failed.error();
}

// An application handle with one window "main" that records the window requests it gets.
class WindowApp final : public shell::AppHandle {
public:
    explicit WindowApp(bool has_main) : m_has_main(has_main), m_runtime(runtime::Runtime::create()) {}
    ~WindowApp() override { m_runtime->shutdown(); }
    void emit_event(std::string_view, OrderedJson const&) override {}
    void emit_event_to(std::string_view, std::string_view, OrderedJson const&) override {}
    std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
    runtime::Runtime& runtime() override { return *m_runtime; }
    bool window_exists(std::string_view label) override { return m_has_main && label == "main"; }
    std::expected<void, std::string> show_window(std::string_view label) override { return note("show", label); }
    std::expected<void, std::string> unminimize_window(std::string_view label) override { return note("unminimize", label); }
    std::expected<void, std::string> focus_window(std::string_view label) override { return note("focus", label); }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::expected<void, std::string> note(std::string_view what, std::string_view label)
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::string(what) + ":" + std::string(label));
        return std::unexpected(std::string("refused")); // a refusal must not stop the next request
    }
    bool m_has_main;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::unique_ptr<runtime::Runtime> m_runtime;
};

TEST(MainWindow, ActivationAsksAllThreeInOrderAndNothingWithoutTheWindow)
{
    WindowApp with_main(true);
    activate_main_window(with_main);
    EXPECT_EQ(with_main.requests(), (std::vector<std::string>{"show:main", "unminimize:main", "focus:main"}));
    WindowApp without(false);
    activate_main_window(without);
    EXPECT_TRUE(without.requests().empty());
}

SocketFd connect_to(std::uint16_t port)
{
    SocketFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return socket;
}

std::string exchange(std::uint16_t port, std::string_view request)
{
    auto socket = connect_to(port);
    if (!request.empty())
        (void)::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(socket.get(), SHUT_WR);
    std::string reply;
    char piece[4096];
    for (ssize_t got; (got = ::recv(socket.get(), piece, sizeof piece, 0)) > 0;)
        reply.append(piece, static_cast<std::size_t>(got));
    return reply;
}

TEST(ActivationListener, AnswersEverythingElseWith204UntilTheActivation)
{
    for (std::string_view activation : {"GET /auth/activate-app?from=logout HTTP/1.1\r\n\r\n", "GET /auth/activate-apple HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(activation);
        auto listener = bind_login_callback_listener();
        ASSERT_TRUE(listener) << listener.error();
        WindowApp app(true);
        auto served = std::async(std::launch::async, [&] {
            return serve_activate_app_listener(app, *listener, std::chrono::steady_clock::now() + 30s, 200ms);
        });
        // A silent pre-connection is closed unanswered after the read limit and does not stop the loop.
        auto silent = connect_to(listener->port);
        for (std::string_view other : {"GET /favicon.ico HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", "GET\r\n\r\n", ""}) {
            SCOPED_TRACE(other);
            EXPECT_TRUE(exchange(listener->port, other).starts_with("HTTP/1.1 204 No Content\r\n"));
        }
        EXPECT_TRUE(app.requests().empty());
        EXPECT_TRUE(exchange(listener->port, activation).ends_with("\r\n\r\n{\"ok\":true}"));
        ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(served.get());
        EXPECT_EQ(app.requests().size(), 3u);
    }
}

TEST(ActivationListener, EndsSilentlyAtItsDeadline)
{
    auto listener = bind_login_callback_listener();
    ASSERT_TRUE(listener);
    WindowApp app(false);
    EXPECT_TRUE(serve_activate_app_listener(app, *listener, std::chrono::steady_clock::now() + 50ms));
}

TEST(CallbackListener, RemembersItsPortAndFallsBackWhileItIsHeld)
{
    auto first = bind_login_callback_listener();
    ASSERT_TRUE(first) << first.error();
    auto second = bind_login_callback_listener();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->port, first->port);
    // The port bound last is the remembered one and is bound again once it is free.
    auto const remembered = second->port;
    second->socket.reset();
    auto third = bind_login_callback_listener();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->port, remembered);
}

} // namespace
