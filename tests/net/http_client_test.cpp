// The HTTP layer against the fake service on 127.0.0.1: bodies, errors by class, TLS trust, pooling, redirects.
#include "net/http_client.h"

#include "support/fake_http_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using nlohmann::json;
using test_support::FakeHttpService;

namespace {

// One fake service is shared by all tests of the suite, and its list of requests is not reset
// between them. Each test therefore scripts its own replies under a path and picks its requests
// out by path or as the latest one.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // release() hands the service to a raw static pointer, so it lives until TearDownTestSuite
        // deletes it.
        s_service = FakeHttpService::start(FakeHttpService::Tls::On).release();
        ASSERT_NE(s_service, nullptr);
    }
    static void TearDownTestSuite() { delete s_service; }

    static net::HttpClient client(net::HttpClientOptions options = {})
    {
        // Settings from the environment, such as the CA file, take effect while create() runs, so
        // a test must set them before calling this helper.
        auto made = net::HttpClient::create(options);
        EXPECT_TRUE(made) << made.error();
        return std::move(*made);
    }

    static net::HttpRequest get(std::string const& path, std::string base = {})
    {
        // An empty base means the service's plain HTTP address; TLS tests pass https_base()
        // instead.
        net::HttpRequest request;
        request.url = (base.empty() ? s_service->http_base() : base) + path;
        return request;
    }

    static inline FakeHttpService* s_service = nullptr;
};

TEST_F(HttpClientTest, HeadThenWholeBodyWithHeadersInOrderAndPeerAddress)
{
    // The outer array lists the replies for this path. The headers need an explicit json::array as
    // well: a bare list of string pairs would become a JSON object, whose keys are sorted, and X-B
    // would no longer come before X-A.
    s_service->script("GET", "/whole", json::array({{{"status", 201}, {"headers", json::array({{"X-B", "2"}, {"X-A", "1"}})}, {"body", "hello"}}}));
    // The client is a temporary that is gone after this statement, so the response must be able to
    // deliver its body without it. The query is not part of the scripted path.
    auto response = client().send(get("/whole?token=abc"));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status(), 201);
    EXPECT_EQ(response->headers().at(0).first, "X-B");
    // Lookup by name ignores case, while the list of headers keeps the spelling and order
    // received.
    EXPECT_EQ(response->header("x-a"), "1");
    EXPECT_EQ(response->peer_ip(), "127.0.0.1");
    auto body = response->read_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "hello");
    // The body can be taken once; a second read is an error and not an empty string.
    EXPECT_FALSE(response->read_body());
}

TEST_F(HttpClientTest, GzipOnRequestAndStreamedBodies)
{
    // Large enough that the decoded body comes in many pieces from the few bytes of one read.
    s_service->script("GET", "/gzip", json::array({{{"gzip", true}, {"body", std::string(500000, 'z')}}}));
    auto request = get("/gzip");
    request.accept_gzip = true;
    auto response = client().send(std::move(request));
    ASSERT_TRUE(response);
    // The header still says gzip although read_body returns the decoded bytes.
    EXPECT_EQ(response->header("Content-Encoding"), "gzip");
    EXPECT_EQ(response->read_body().value_or(""), std::string(500000, 'z'));

    s_service->script("GET", "/big", json::array({{{"bodyRepeat", {{"text", "0123456789"}, {"count", 200000}}}}}));
    s_service->script("GET", "/after", json::array({{{"body", "x"}}}));
    auto big_request = get("/big");
    big_request.receive_buffer_bytes = 16384;
    auto big = client().send(std::move(big_request));
    ASSERT_TRUE(big);
    // A round trip on another connection gives the service time to fill this one's buffers before the read: the
    // body must still come in pieces of the receive buffer, not gathered into one while nobody reads it.
    ASSERT_TRUE(client().send(get("/after")));
    // The body is 10 * 200000 = 2,000,000 bytes, so pieces of at most 16384 bytes mean at least
    // 123 calls of the sink.
    std::uint64_t seen = 0;
    std::size_t pieces = 0;
    std::size_t largest = 0;
    auto total = big->read_body_to([&](std::string_view piece) -> std::expected<void, std::string> {
        seen += piece.size();
        ++pieces;
        largest = std::max(largest, piece.size());
        return {};
    });
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, 2'000'000u);
    EXPECT_EQ(seen, 2'000'000u);
    EXPECT_GT(pieces, 1u);
    EXPECT_LE(largest, 16384u);
}

TEST_F(HttpClientTest, ErrorsAreClassedConnectTimeoutBodyOrTransport)
{
    s_service->script("GET", "/silent", json::array({{{"noReply", true}}}));
    s_service->script("GET", "/closed", json::array({{{"close", true}}}));
    // The reply breaks off after 10 of its 1000 bytes, so the head arrives well and the failure
    // shows up in the body read.
    s_service->script("GET", "/cut", json::array({{{"body", std::string(1000, 'c')}, {"truncateAt", 10}}}));
    s_service->script("GET", "/slow", json::array({{{"delayHeadMs", 2000}}}));
    s_service->script("GET", "/sink", json::array({{{"body", "abc"}}}));
    net::HttpClientOptions idle_options;
    // Far shorter than the 2000 ms that /slow holds back its head, so the idle limit ends that
    // request first.
    idle_options.read_idle_timeout = std::chrono::milliseconds(200);

    struct Row {
        char const* name;
        std::string url;
        net::HttpClientOptions options;
        std::optional<std::chrono::milliseconds> timeout;
        // True when send itself returns the error, false when the head arrives and read_body
        // fails.
        bool fails_at_head;
        net::HttpErrorKind kind;
        bool timed_out;
    };
    // Two of the URLs carry secret=1 so that the loop can check that the query stays out of error
    // texts. Names under .invalid are reserved and never resolve. A certificate that is not
    // trusted counts as a failure to connect, because no request has been sent yet.
    Row const rows[] = {
        {"closed port", "http://127.0.0.1:1/x?secret=1", {}, std::nullopt, true, net::HttpErrorKind::Connect, false},
        {"unresolvable host", "http://no-such-host.invalid/", {}, std::nullopt, true, net::HttpErrorKind::Connect, false},
        {"no reply", s_service->http_base() + "/silent?secret=1", {}, std::chrono::milliseconds(300), true, net::HttpErrorKind::Timeout, true},
        {"closed without reply", s_service->http_base() + "/closed", {}, std::nullopt, true, net::HttpErrorKind::Transport, false},
        {"truncated body", s_service->http_base() + "/cut", {}, std::nullopt, false, net::HttpErrorKind::Body, false},
        {"idle read limit", s_service->http_base() + "/slow", idle_options, std::nullopt, true, net::HttpErrorKind::Timeout, true},
        {"untrusted certificate", s_service->https_base() + "/x", {}, std::nullopt, true, net::HttpErrorKind::Connect, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        net::HttpRequest request;
        request.url = row.url;
        request.timeout = row.timeout;
        auto response = client(row.options).send(std::move(request));
        // Takes the error from whichever step failed, so that the checks below serve both cases.
        std::optional<net::HttpError> error;
        if (row.fails_at_head) {
            ASSERT_FALSE(response);
            error = response.error();
        } else {
            ASSERT_TRUE(response) << response.error().text();
            auto body = response->read_body();
            ASSERT_FALSE(body);
            error = body.error();
        }
        EXPECT_EQ(error->kind, row.kind) << error->text();
        EXPECT_EQ(error->timed_out, row.timed_out);
        EXPECT_EQ(error->text().find("secret"), std::string::npos) << error->text();
        EXPECT_FALSE(error->text().empty());
    }

    auto sink = client().send(get("/sink"));
    ASSERT_TRUE(sink);
    // An error returned by the sink ends the read and comes back with the sink's own text, under
    // the same kind as a broken body.
    auto stored = sink->read_body_to([](std::string_view) -> std::expected<void, std::string> { return std::unexpected("disk full"); });
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, net::HttpErrorKind::Body);
    EXPECT_EQ(stored.error().text(), "disk full");
}

TEST_F(HttpClientTest, TlsTrustsTheTestCaOnlyWhenSet)
{
    s_service->script("GET", "/tls", json::array({{{"body", "secure"}, {"repeat", true}}}));
    ::setenv("KELVO_HTTP_CA_FILE", s_service->ca_file().c_str(), 1);
    // The client is made while the variable is set and used after it is unset, which shows that
    // trust is fixed at creation and not looked up for each request.
    auto trusted = client();
    ::unsetenv("KELVO_HTTP_CA_FILE");
    auto response = trusted.send(get("/tls", s_service->https_base()));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->read_body().value_or(""), "secure");

    auto untrusted = client().send(get("/tls", s_service->https_base()));
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().is_connect());

    ::setenv("KELVO_HTTP_CA_FILE", "/nonexistent/ca.pem", 1);
    // A CA file that cannot be read makes create() fail; the client does not fall back to the
    // default trust.
    auto refused = net::HttpClient::create();
    ::unsetenv("KELVO_HTTP_CA_FILE");
    EXPECT_FALSE(refused);
}

TEST_F(HttpClientTest, CopiesOfAClientReuseOneConnection)
{
    s_service->script("GET", "/pooled", json::array({{{"body", "p"}, {"repeat", true}}}));
    auto shared = client();
    auto copy = shared;
    // Sends through the original, its copy and the original again. Each body is read to its end
    // before the next send, because a connection with an unfinished reply could not be reused.
    for (auto const* user : {&shared, &copy, &shared}) {
        auto response = user->send(get("/pooled"));
        ASSERT_TRUE(response);
        ASSERT_TRUE(response->read_body());
    }
    // The client port identifies the TCP connection, so three requests from one port mean that one
    // connection served them all.
    std::set<int> ports;
    for (auto const& request : s_service->requests()) {
        if (request["path"] == "/pooled")
            ports.insert(request["clientPort"].get<int>());
    }
    EXPECT_EQ(ports.size(), 1u);
}

// A streamed body makes its socket wait for bigger pieces; the connection's next request must not inherit that,
// whether the body ended or broke off, and the body's last piece, smaller than the others, must come too.
TEST_F(HttpClientTest, AConnectionKeptAfterALargeBodyAnswersASmallHeadAtOnce)
{
    constexpr std::size_t copies = 6 * 1024 + 3; // a last piece smaller than a receive buffer
    // The body is 6147 * 1024 = 6,294,528 bytes, enough to need many reads.
    s_service->script("GET", "/large", json::array({{{"bodyRepeat", {{"text", std::string(1024, 'y')}, {"count", copies}}}, {"repeat", true}}}));
    s_service->script("GET", "/after", json::array({{{"body", "tiny"}, {"repeat", true}}}));
    net::HttpClientOptions options;
    options.read_idle_timeout = std::chrono::seconds(5); // the head of /after would wait this long for a raised mark
    auto pooled = client(options);
    // The first round reads the whole body. The second stops it from the sink once more than half,
    // 3,147,264 bytes, has arrived. Both rounds use the same client, so /after follows each kind
    // of ending.
    for (bool const break_off : {false, true}) {
        auto large = pooled.send(get("/large"));
        ASSERT_TRUE(large);
        std::uint64_t seen = 0;
        auto read = large->read_body_to([&](std::string_view piece) -> std::expected<void, std::string> {
            seen += piece.size();
            if (break_off && seen > copies * 512)
                return std::unexpected("enough");
            return {};
        });
        EXPECT_EQ(read.has_value(), !break_off);
        EXPECT_TRUE(break_off || seen == copies * 1024) << seen;
        auto const started = std::chrono::steady_clock::now();
        auto small = pooled.send(get("/after"));
        ASSERT_TRUE(small) << small.error().text();
        EXPECT_EQ(small->read_body().value_or(""), "tiny");
        // The limit of 2 s lies below the 5 s idle timeout, so a head held back until that timeout
        // could not pass.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
}

TEST_F(HttpClientTest, RedirectsFollowOnlySafeHops)
{
    // The host name differs while the port stays the same, so the hop reaches the same service but
    // counts as another origin.
    auto const other_origin = "http://localhost:" + std::to_string(s_service->http_port());
    s_service->script("GET", "/hop", json::array({{{"status", 302}, {"headers", {{"Location", other_origin + "/landing"}}}}}));
    s_service->script("GET", "/landing", json::array({{{"body", "landed"}}}));
    // Repeats because it is asked for twice below, once over https and once over http.
    s_service->script("GET", "/down", json::array({{{"status", 301}, {"headers", {{"Location", s_service->http_base() + "/landing"}}}, {"repeat", true}}}));
    net::HttpClientOptions follow;
    follow.max_redirects = 10;

    auto hop = get("/hop");
    hop.headers = {{"Authorization", "Bearer secret-token"}};
    auto landed = client(follow).send(std::move(hop));
    ASSERT_TRUE(landed) << landed.error().text();
    EXPECT_EQ(landed->status(), 200);
    // url() gives the address that answered last, not the one requested.
    EXPECT_EQ(landed->url(), other_origin + "/landing");
    auto requests = s_service->requests();
    auto const& last = requests.back();
    EXPECT_EQ(last["path"], "/landing");
    // Credentials meant for the first origin must not travel to the second. Each recorded header
    // is a pair whose first element is the name.
    for (auto const& header : last["headers"])
        EXPECT_NE(header[0].get<std::string>(), "Authorization");

    // https -> http: the hop is not taken and its 3xx answers.
    ::setenv("KELVO_HTTP_CA_FILE", s_service->ca_file().c_str(), 1);
    auto secure = client(follow);
    ::unsetenv("KELVO_HTTP_CA_FILE");
    auto stayed = secure.send(get("/down", s_service->https_base()));
    ASSERT_TRUE(stayed) << stayed.error().text();
    EXPECT_EQ(stayed->status(), 301);

    // With default options a redirect is not followed even from http to http, and the caller gets
    // the 301 itself.
    auto unfollowed = client().send(get("/down"));
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->status(), 301);
}

TEST_F(HttpClientTest, BadRequestsFailBeforeSendingAndAbandonEndsTheWait)
{
    auto bad_header = get("/never");
    // The line break would start a second header line if it were sent. The request is refused as
    // malformed, and the error text does not repeat the value.
    bad_header.headers = {{"X-Bad", "a\r\nInjected: 1"}};
    auto refused = client().send(std::move(bad_header));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, net::HttpErrorKind::Request);
    EXPECT_EQ(refused.error().text().find("Injected"), std::string::npos);

    s_service->script("GET", "/wait", json::array({{{"noReply", true}}}));
    auto signal = std::make_shared<net::AbandonSignal>();
    // The thread holds its own reference to the signal, and jthread joins when it goes out of
    // scope.
    std::jthread abandoner([signal] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        signal->abandon();
    });
    auto const started = std::chrono::steady_clock::now();
    // No timeout is set and the service does not reply, so the signal is what ends this wait,
    // about 100 ms after the thread starts.
    auto abandoned = client().send(get("/wait"), {.abandon = signal});
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().kind, net::HttpErrorKind::Abandoned);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A body that stalls after its head ends on its watch, which runs without any bytes arriving, or on an abandon
// signal the send opted into; a signal without that option leaves a body read alone.
TEST_F(HttpClientTest, ABodyReadEndsOnItsWatchOrAnAbandonSignalThatAskedForIt)
{
    // The service sends 10 of the 100 bytes and then stalls with the connection open, unlike a cut
    // reply. The trailing space in X-Marker tells the trimmed value from the raw one.
    json const stalled = {{"headers", {{"X-Marker", "true "}}}, {"body", std::string(100, 's')}, {"hangAt", 10}};
    // Two replies, one for the watched read and one for the abandoned read.
    s_service->script("GET", "/stalled", json::array({stalled, stalled}));
    s_service->script("GET", "/whole-body", json::array({{{"body", "all of it"}}}));
    // Accepts every piece, so an error from the reads below cannot come from the sink.
    auto const no_bytes = [](std::string_view) -> std::expected<void, std::string> { return {}; };

    auto watched = client().send(get("/stalled"));
    ASSERT_TRUE(watched) << watched.error().text();
    EXPECT_EQ(watched->header("X-Marker"), "true");
    EXPECT_EQ(watched->raw_header("x-marker"), "true ") << "the value as it came";
    int ticks = 0;
    // The check runs every 10 ms: the first two calls let the read go on and the third ends it
    // with its own text. Since the body has stalled, a check made just on arriving bytes would not
    // get that far.
    auto ended = watched->read_body_to(no_bytes, {.period = std::chrono::milliseconds(10), .check = [&]() -> std::expected<void, std::string> {
        if (++ticks < 3)
            return {};
        return std::unexpected(std::string("too slow"));
    }});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, net::HttpErrorKind::Body);
    EXPECT_EQ(ended.error().text(), "too slow");

    auto signal = std::make_shared<net::AbandonSignal>();
    // Both options are needed: the signal alone would cover the wait for the head, and
    // abandon_ends_body extends it to the body.
    auto abandoned = client().send(get("/stalled"), {.abandon = signal, .abandon_ends_body = true});
    ASSERT_TRUE(abandoned) << abandoned.error().text();
    std::jthread abandoner([signal] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        signal->abandon();
    });
    auto const started = std::chrono::steady_clock::now();
    auto cut = abandoned->read_body_to(no_bytes);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, net::HttpErrorKind::Abandoned);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    auto late = std::make_shared<net::AbandonSignal>();
    auto kept = client().send(get("/whole-body"), {.abandon = late});
    ASSERT_TRUE(kept);
    // The signal fires after the head has arrived and before the body is read, and the read still
    // returns everything.
    late->abandon();
    EXPECT_EQ(kept->read_body().value_or(""), "all of it");
}

TEST_F(HttpClientTest, BodiesGoOutAsBytesMultipartOrStream)
{
    s_service->script("POST", "/bytes", json::array({{{"body", "ok"}}}));
    s_service->script("PUT", "/stream", json::array({{{"body", "ok"}}}));
    s_service->script("POST", "/parts", json::array({{{"body", "ok"}}}));

    auto bytes = get("/bytes");
    bytes.method = "POST";
    bytes.body = std::string("{\"a\":1}");
    ASSERT_TRUE(client().send(std::move(bytes)));

    auto stream = get("/stream");
    stream.method = "PUT";
    int calls = 0;
    // Each call fills the buffer and returns how many bytes it wrote, with 0 marking the end. Here
    // the first call gives one byte, matching the declared length of 1.
    stream.body = net::StreamBody{.read = [&calls](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        if (calls++ > 0)
            return 0;
        buffer[0] = 'S';
        return 1;
    }, .length = 1};
    ASSERT_TRUE(client().send(std::move(stream)));

    auto parts = get("/parts");
    parts.method = "POST";
    parts.body = net::MultipartBody{.parts = {{.name = "file", .data = "DATA", .filename = "a.txt", .content_type = "text/plain"}}};
    ASSERT_TRUE(client().send(std::move(parts)));

    // Keeps the last request for each path, since the service's list also holds those of other
    // tests.
    std::map<std::string, json> by_path;
    for (auto const& request : s_service->requests())
        by_path[request["path"].get<std::string>()] = request;
    EXPECT_EQ(by_path["/bytes"]["body"], "{\"a\":1}");
    EXPECT_EQ(by_path["/stream"]["method"], "PUT");
    EXPECT_EQ(by_path["/stream"]["body"], "S");
    // The multipart body also contains separator lines chosen by the client, so the test looks for
    // the part's header instead of comparing the whole text.
    EXPECT_NE(by_path["/parts"]["body"].get<std::string>().find("filename=\"a.txt\""), std::string::npos);
}

} // namespace

// The fixture lives in the unnamed namespace closed above, which remains visible to the rest of
// the same source file.
TEST_F(HttpClientTest, AReplyPastItsBoundIsRefusedAsTooLargeDeclaredOrAsItComes)
{
    struct Row {
        char const* name;
        json reply;
        bool streamed;  // read_body_to under the request's bound, else read_body under its own
        bool too_large;
        // Compared for the rows that succeed; the refused rows are held to the bound instead.
        std::uint64_t sink_bytes; // what reached the sink
    };
    // Each repeat adds 16 bytes, so 65536 of them make exactly 1048576 and 65537 make 1048592.
    // Without chunked the reply declares its length up front.
    auto const repeat = [](std::uint64_t count, bool chunked) {
        return json{{"bodyRepeat", {{"text", "0123456789abcdef"}, {"count", count}}}, {"chunked", chunked}};
    };
    Row const rows[] = {
        {"declared above the bound, whole", repeat(65537, false), false, true, 0},
        {"declared above the bound, streamed", repeat(65537, false), true, true, 0},
        {"chunked past the bound, whole", repeat(65537, true), false, true, 0},
        {"chunked past the bound, streamed", repeat(65537, true), true, true, 0},
        {"gzip decoded past the bound", {{"body", std::string(1048577, 'g')}, {"gzip", true}}, false, true, 0},
        {"exactly the bound, chunked", repeat(65536, true), true, false, 1048576},
        {"exactly the bound, declared", repeat(65536, false), false, false, 1048576},
    };
    constexpr std::uint64_t bound = 1048576;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        s_service->script("GET", "/bounded", json::array({row.reply}));
        auto request = get("/bounded");
        request.accept_gzip = row.reply.contains("gzip");
        // A streamed read takes its bound from the request, a whole read from the argument of
        // read_body, so each row sets just the one it tests.
        if (row.streamed)
            request.max_body_bytes = bound;
        auto response = client().send(std::move(request));
        ASSERT_TRUE(response) << response.error().text();
        std::uint64_t seen = 0;
        std::expected<std::uint64_t, net::HttpError> read = 0;
        if (row.streamed) {
            read = response->read_body_to([&](std::string_view piece) -> std::expected<void, std::string> {
                seen += piece.size();
                return {};
            });
        } else {
            auto whole = response->read_body(bound);
            // Turns the whole body into its size, so that both ways of reading end in the same
            // type and share the checks below.
            read = whole ? std::expected<std::uint64_t, net::HttpError>(whole->size()) : std::unexpected(whole.error());
            seen = whole ? whole->size() : 0;
        }
        if (!row.too_large) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(seen, row.sink_bytes);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, net::HttpErrorKind::Body);
        EXPECT_TRUE(read.error().is_too_large());
        EXPECT_EQ(read.error().text(), "response body larger than 1048576 bytes");
        EXPECT_LE(seen, bound) << "no byte past the bound reaches the sink";
        // A chunked reply may deliver bytes up to the bound before it is refused, so a count of
        // zero is required just when the length was declared. The gzip row has no chunked key, but
        // it is not streamed either.
        if (row.streamed && !row.reply.value("chunked", true)) {
            EXPECT_EQ(seen, 0u) << "a declared length above the bound is refused before the body";
        }
    }

    // Nothing said: a body held whole stops at the transport's own bound, a streamed one has none.
    s_service->script("GET", "/large", json::array({repeat(1048577, true), repeat(1048577, true)}));
    auto whole = client().send(get("/large"));
    ASSERT_TRUE(whole);
    auto refused = whole->read_body();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "response body larger than 16777216 bytes");
    auto streamed = client().send(get("/large"));
    ASSERT_TRUE(streamed);
    auto all = streamed->read_body_to([](std::string_view) -> std::expected<void, std::string> { return {}; });
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(*all, 16777232u);
}
