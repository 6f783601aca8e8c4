// Browser sign-in and sign-out through the real kelvo-invoke: the exact addresses opened in the browser, the
// replies the loopback listener gives a raw-socket browser, the events the interface gets, and what standard
// error and the log keep (never a token or a code).
#include "auth/corvenath/browser_flow_fixture.h"

#include "net/url.h"

using namespace browser_flow_test;

namespace {

// Encodes a whole address as one query value, so that its own colon, slashes, question mark and
// equals sign do not mix with those of the outer address.
std::string form(std::string_view text) { return net::form_encode(text); }

TEST_F(BrowserFlow, CloudSignInWithTokenCompletesAndTheNextFlowReusesThePort)
{
    // The address is given without a scheme and with a path, query and fragment. Only its host
    // survives: https is put in front and /auth/login takes the place of the rest. The trace id
    // loses its outer spaces, so " t-1 " becomes t-1.
    EXPECT_EQ(call("start_login_flow", {{"cloudWebUrl", "cloud.example.test/x?y=1#f"}, {"traceId", " t-1 "}}),
              Json({{"id", 1}, {"ok", nullptr}}));
    ASSERT_EQ(opened().size(), 1u);
    // The port is not known beforehand, so it is read back from the opened address and then used
    // to build the expected text.
    auto const port = port_in(opened()[0]);
    ASSERT_NE(port, 0);
    EXPECT_EQ(opened()[0], "https://cloud.example.test/auth/login?toClient=" +
                               form("http://127.0.0.1:" + std::to_string(port) + "/auth/login?trace_id=t-1"));

    // One sign-in at a time: the second start is refused in its answer, and the unchanged count
    // below shows that it opened no browser page either.
    EXPECT_EQ(call("start_login_flow", {{"traceId", "other"}})["error"], "login flow already active");
    EXPECT_EQ(opened().size(), 1u);

    // Neither this request nor the activation after it ends the sign-in: the same port still has
    // to answer the real callback that follows.
    EXPECT_EQ(browser_get(port, get_request("/favicon.ico")), NO_CONTENT);
    EXPECT_EQ(browser_get(port, get_request("/auth/activate-app")), ACKNOWLEDGEMENT);
    // The trace id has to be the one from the start of the flow. Both tokens travel in the query,
    // which is why the log is searched for them at the end.
    auto const page = browser_get(port, get_request("/auth/login?token=secret-tok&trace_id=t-1&google_access_token=g-secret"));
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")) << page.substr(0, 200);
    EXPECT_NE(page.find("Sign-in complete"), std::string::npos);
    auto const callback = event("auth:login-callback");
    ASSERT_TRUE(callback);
    // The dumped text is compared, so a field that is absent from the callback must be present as
    // null and not left out.
    EXPECT_EQ((*callback)["payload"].dump(),
              R"({"code":null,"googleAccessToken":"g-secret","hasGoogleToken":true,"state":null,"token":"secret-tok","traceId":"t-1"})");

    // The finished flow has freed its slot, so this start is accepted.
    EXPECT_EQ(call("start_login_flow", {{"traceId", "t-2"}})["ok"], nullptr);
    ASSERT_EQ(opened().size(), 2u);
    // The second flow listens on the port of the first, which the process remembered.
    EXPECT_EQ(port_in(opened()[1]), port);
    EXPECT_EQ(call("cancel_login_flow")["ok"], nullptr);
    // The listener may close a little after the cancel is answered, so this waits instead of
    // probing once.
    EXPECT_TRUE(port_closes(port));

    // This ends the process, so no command can be sent after it.
    auto const diagnostics = finish_and_collect();
    EXPECT_EQ(diagnostics.find("secret-tok"), std::string::npos);
    EXPECT_EQ(diagnostics.find("g-secret"), std::string::npos);
    // The log may say which kinds of credential came, as has_token=true, but not their values.
    EXPECT_NE(diagnostics.find("[auth] callback request path=/auth/login trace_id=t-1 has_code=false has_token=true has_google_token=true"),
              std::string::npos);
    EXPECT_NE(diagnostics.find("auth.login.already_active"), std::string::npos);
    EXPECT_TRUE(events_named("auth:login-error").empty());
}

// A trace id of nothing but spaces counts as none, and a generated value takes its place.
TEST_F(BrowserFlow, WithoutATraceIdTheStateIsRandom)
{
    EXPECT_EQ(call("start_login_flow", {{"traceId", "  "}})["ok"], nullptr);
    ASSERT_EQ(opened().size(), 1u);
    std::smatch match;
    // %3D is the encoded equals sign. The end anchor also requires the trace id to be the last
    // thing in the address.
    ASSERT_TRUE(std::regex_search(opened()[0], match, std::regex("trace_id%3D([0-9a-f]+)$"))) << opened()[0];
    // 32 hexadecimal digits stand for 16 bytes, or 128 bits.
    EXPECT_EQ(match[1].length(), 32);
    (void)call("cancel_login_flow");
}

// One callback and its expected outcome. The name becomes part of the test's name, so it may hold
// only letters, digits and underscores; the payload is the exact dumped text of the event.
struct Callback {
    std::string name;
    std::string target;
    std::string event; // "auth:login-callback" or "auth:login-error"
    std::string payload;
};

// GoogleTest finds this by the argument's type and prints the row's name in its messages instead
// of the whole row.
void PrintTo(Callback const& row, std::ostream* out) { *out << row.name; }

class IdentityCallbacks : public BrowserFlow, public ::testing::WithParamInterface<Callback> {};

// The same flow is started for each row and only the final callback differs. Whether that succeeds
// or fails, one event must follow, the port must close and a new start must be accepted.
TEST_P(IdentityCallbacks, EndTheFlowWithOneEvent)
{
    auto const& c = GetParam();
    // The backend name is matched without regard to case or outer spaces, and the device id is
    // trimmed. The locale selects the language of the pages checked below.
    Json args = {{"authBackend", " CorveNath "}, {"cloudWebUrl", "https://id.example.test/corvenath/app?q=1"},
                 {"deviceId", " dev-1 "}, {"traceId", "tr"}, {"locale", "zh"}};
    EXPECT_EQ(call("start_login_flow", args)["ok"], nullptr);
    ASSERT_EQ(opened().size(), 1u);
    auto const port = port_in(opened()[0]);
    // The path and query of the configured address are dropped in favour of /authorize. The trace
    // id appears twice: inside the encoded redirect address and as the state, which the callback
    // has to bring back.
    EXPECT_EQ(opened()[0], "https://id.example.test/authorize?system_name=Kelvo+Desktop&allowed_flavors=personal"
                           "&flavor=personal&channel=desktop&device_id=dev-1&redirect_uri=" +
                               form("http://127.0.0.1:" + std::to_string(port) + "/auth/login?trace_id=tr") + "&state=tr");
    // The browser side finished without a code yet: the waiting page, and the flow goes on.
    EXPECT_NE(browser_get(port, get_request("/auth/login?login=success")).find("Waiting for sign-in"), std::string::npos);
    auto const page = browser_get(port, get_request(c.target));
    // The page follows the outcome: the Chinese text says that sign-in is being completed for a
    // good callback and that it failed for the others.
    EXPECT_NE(page.find(c.event == "auth:login-callback" ? "正在完成登录" : "登录失败"), std::string::npos);
    auto const answer = event(c.event);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["payload"].dump(), c.payload);
    EXPECT_TRUE(port_closes(port));
    EXPECT_EQ(call("start_login_flow", args)["ok"], nullptr); // the slot was freed
    (void)call("cancel_login_flow");
    auto const diagnostics = finish_and_collect();
    EXPECT_EQ(diagnostics.find("secret-code"), std::string::npos);
    EXPECT_EQ(diagnostics.find("secret-tok"), std::string::npos);
}

// A code counts only with the state of this flow: tr passes, while tq or no state fails. An error
// wins over a code sent with it, as AccessDenied shows, and is trimmed and lower-cased first, so
// Server_Error is reported as server_error. FailedWithoutCode reports a null trace id because its
// request carried none.
INSTANTIATE_TEST_SUITE_P(Outcomes, IdentityCallbacks, ::testing::Values(
    Callback{"MatchingCode", "/auth/login?code=secret-code&state=tr&trace_id=tr", "auth:login-callback",
             R"({"code":"secret-code","googleAccessToken":null,"hasGoogleToken":false,"state":"tr","token":null,"traceId":"tr"})"},
    Callback{"CodeWithAnotherState", "/auth/login?code=secret-code&state=tq", "auth:login-error",
             R"({"message":"Login authorization state does not match.","traceId":"tr"})"},
    Callback{"CodeWithoutState", "/auth/login?code=secret-code", "auth:login-error",
             R"({"message":"Login authorization state does not match.","traceId":"tr"})"},
    Callback{"TokenWithoutTraceId", "/auth/login?token=secret-tok", "auth:login-error",
             R"({"message":"Login authorization state does not match.","traceId":"tr"})"},
    Callback{"AccessDenied", "/auth/login?error=%20ACCESS_DENIED%20&code=secret-code&state=tr", "auth:login-error",
             R"({"message":"Login authorization was cancelled.","traceId":"tr"})"},
    Callback{"ServerError", "/auth/login?error=Server_Error", "auth:login-error",
             R"({"message":"Login authorization failed: server_error","traceId":"tr"})"},
    Callback{"FailedWithoutCode", "/auth/login?login=failed", "auth:login-error",
             R"({"message":"login callback completed without token/code; login_result=failed trace_id=","traceId":null})"}),
    [](auto const& info) { return info.param.name; });

// Covers two kinds of failed start: one refused for its arguments before the browser is tried, and
// one where the opener itself fails.
TEST_F(BrowserFlow, IdentityStartFailuresLeaveNothingRunning)
{
    Json args = {{"authBackend", "corvenath"}, {"cloudWebUrl", "https://id.example.test"}, {"deviceId", "  "}, {"traceId", "tr"}};
    // A device id of spaces counts as missing.
    EXPECT_EQ(call("start_login_flow", args)["error"], "Corvenath desktop authorization requires device_id");
    EXPECT_TRUE(opened().empty());

    args["deviceId"] = "dev";
    fail_the_opener(true);
    // Without a browser the flow ends at once: the opener's words alone, its port already shut when the answer
    // comes, and the next start is a new flow, not "already active", whose browser opens once there is one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // The refused call above was number 1, so the two attempts are answered as 2 and 3.
        EXPECT_EQ(call("start_login_flow", args), Json({{"id", attempt + 2}, {"error", "failed to open path via xdg-open: exit status 3"}}));
        auto const unopened = failed_opens();
        // The failed record grows by one address for each attempt, which proves that the second
        // attempt got as far as the opener too.
        ASSERT_EQ(unopened.size(), static_cast<std::size_t>(attempt + 1));
        EXPECT_TRUE(unopened.back().starts_with("https://id.example.test/authorize?")) << unopened.back();
        auto const port = port_in(unopened.back());
        ASSERT_NE(port, 0);
        // A single probe, without the wait of port_closes: the port must already be shut when the
        // answer arrives.
        EXPECT_FALSE(port_accepts(port)) << "the listener outlived its failed start";
    }
    fail_the_opener(false);
    EXPECT_EQ(call("start_login_flow", args)["ok"], nullptr);
    ASSERT_EQ(opened().size(), 1u);
    auto const port = port_in(opened()[0]);
    // Getting the same port again shows that the failed attempts did not keep it bound.
    EXPECT_EQ(port, port_in(failed_opens().back())) << "the remembered port is free again";
    EXPECT_EQ(call("cancel_login_flow")["ok"], nullptr);
    EXPECT_EQ(call("cancel_login_flow")["ok"], nullptr); // nothing left to cancel
    EXPECT_TRUE(port_closes(port));
    auto const diagnostics = finish_and_collect();
    EXPECT_NE(diagnostics.find("active login flow cancelled: user_cancelled"), std::string::npos);
    EXPECT_NE(diagnostics.find("[auth] aborting active login flow: open_browser_failed"), std::string::npos);
    // A failed start is reported only in the answer to its command, and a cancel only in the log;
    // neither sends an event to the interface.
    EXPECT_TRUE(events_named("auth:login-error").empty());
    EXPECT_TRUE(events_named("auth:login-callback").empty());
}

// A client that connects and sends nothing must not hold up the real callback for longer than the
// listener's read limit.
TEST_F(BrowserFlow, ASilentConnectionDelaysACallbackByAtMostTheReadLimit)
{
    EXPECT_EQ(call("start_login_flow", {{"traceId", "tr"}})["ok"], nullptr);
    ASSERT_EQ(opened().size(), 1u);
    auto const port = port_in(opened()[0]);
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This connection is made before the callback's, so it is ahead of it in the listener's queue.
    // It must stay open and send nothing until the callback has been answered.
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto const start = std::chrono::steady_clock::now();
    auto const page = browser_get(port, get_request("/auth/login?token=tok&trace_id=tr"));
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(page.find("Sign-in complete"), std::string::npos);
    // 5 seconds of read limit plus 3 seconds of slack for a slow machine. The 20 second timeout in
    // browser_get is longer, so a late reply is still measured and not cut off.
    EXPECT_LT(waited, 5s + 3s);
    // The silent one was closed without a reply.
    char byte;
    // A result of 0 means an orderly close with no data before it; a reply would give 1 and a
    // reset would give -1.
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    ::close(silent);
    EXPECT_TRUE(event("auth:login-callback"));
}

// Unlike in a sign-in, the activation request is what ends this flow, while requests for other
// paths are answered and leave it running.
TEST_F(BrowserFlow, SignOutOpensTheLogoutPageAndEndsAtTheActivation)
{
    EXPECT_EQ(call("start_logout_flow", {{"logoutUrl", "https://id.example.test/logout?from=app"}})["ok"], nullptr);
    ASSERT_EQ(opened().size(), 1u);
    auto const port = port_in(opened()[0]);
    // The logout address already has a query, so the activation address is joined with an
    // ampersand. Without a query a question mark is used, as the test after this one shows.
    EXPECT_EQ(opened()[0], "https://id.example.test/logout?from=app&activate_url=" +
                               form("http://127.0.0.1:" + std::to_string(port) + "/auth/activate-app"));
    // Nothing follows the activation path: a sign-out carries no trace id.
    EXPECT_TRUE(opened()[0].ends_with("%2Fauth%2Factivate-app"));
    EXPECT_EQ(browser_get(port, get_request("/favicon.ico")), NO_CONTENT);
    EXPECT_EQ(browser_get(port, get_request("/elsewhere")), NO_CONTENT);
    EXPECT_EQ(browser_get(port, get_request("/auth/activate-app?from=logout")), ACKNOWLEDGEMENT);
    EXPECT_TRUE(port_closes(port));

    auto const bad = call("start_logout_flow", {{"logoutUrl", "::bad"}});
    // Only the start of the message is fixed here; what follows it is left open. The count below
    // shows that the refused address did not reach the browser.
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with("invalid logout url: ")) << bad;
    EXPECT_EQ(opened().size(), 1u);
}

// The two kinds of flow do not block each other: a sign-out can start while a sign-in is active,
// but it cannot have the same port.
TEST_F(BrowserFlow, SignOutWhileASignInHoldsThePortBindsAnother)
{
    EXPECT_EQ(call("start_login_flow", {{"traceId", "tr"}})["ok"], nullptr);
    EXPECT_EQ(call("start_logout_flow", {{"logoutUrl", "https://id.example.test/logout"}})["ok"], nullptr);
    ASSERT_EQ(opened().size(), 2u);
    auto const sign_in = port_in(opened()[0]);
    auto const sign_out = port_in(opened()[1]);
    EXPECT_NE(sign_in, sign_out);
    EXPECT_TRUE(opened()[1].starts_with("https://id.example.test/logout?activate_url="));
    EXPECT_EQ(browser_get(sign_out, get_request("/auth/activate-app")), ACKNOWLEDGEMENT);
    (void)call("cancel_login_flow");
    auto const diagnostics = finish_and_collect();
    // The log must name the port of the sign-in as the one that could not be reused. The system's
    // reason between the brackets is not compared, since its wording may differ.
    EXPECT_NE(diagnostics.find("[auth] reuse callback port " + std::to_string(sign_in) + " failed ("), std::string::npos);
    EXPECT_NE(diagnostics.find("), fallback to ephemeral"), std::string::npos);
}

} // namespace
