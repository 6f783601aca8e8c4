// Knowledge journeys through the real kelvo-invoke: the knowledge gateway's JSON requests and document
// downloads with the user's bearer token, and part uploads to pre-signed object-storage URLs, each where it works
// and where it fails (bad status, cut body, closed port, time-out through the scaled waits). The token and the
// signed query values go to their own service and nowhere else.
#include "security/leak_corpus.h"
#include "support/fake_http_service.h"
#include "support/test_certificate.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

// Both the scripted route and the download requests use this one constant, so the path asked for
// is the path the fake has answers for.
constexpr char KNOWLEDGE_DOCUMENT[] = "/api/dravo/documents/0123abcd-4567-89ef-abcd-0123456789ab/content";

// The fakes are scripted first, then one kelvo-invoke runs all the steps in a single session, and
// only after it has ended are its files and interface lines searched. The request counts at the
// end show that the failures happened where each step meant them to.
TEST(KnowledgeLeaks, TokensAndSignedUrlsStayWithTheirService)
{
    // This folder lies outside the session's HOME, so the certificate files are not part of what
    // is searched.
    test_support::TempDir certificates("leak-oss-tls");
    // The certificate has to exist before the object store starts, since the store is given this
    // folder on its command line, and kelvo-invoke later gets ca.pem from the same place.
    ASSERT_TRUE(test_support::make_test_certificate(certificates.path(), {"*.oss.localhost", "bucket.oss.localhost"}));
    auto gateway = test_support::FakeHttpService::start_fake("fake_knowledge_gateway.mjs");
    auto store = test_support::FakeHttpService::start_fake("fake_object_store.mjs", test_support::FakeHttpService::Tls::Off,
                                                           "--tls-dir=" + certificates.path().string());
    ASSERT_TRUE(gateway && store);

    Corpus corpus;
    // Each value is copied out, because plant returns a reference into a vector that the next
    // plant may reallocate.
    auto const token = corpus.plant(MarkerKind::AccessToken).value;
    auto const signature = corpus.plant(MarkerKind::SignedQuery).value;
    auto const cookie = corpus.plant(MarkerKind::CookieHeader).value;
    auto const user_info = corpus.plant(MarkerKind::UrlUserInfo).value;
    // The cookie travels the other way from the other markers: the services send it, so a response
    // header passed on in an answer or written to a log is found too.
    json const echoed{{"Set-Cookie", "sid=" + cookie}};

    // The replies are listed in the order the steps use them up: success, 401, a body cut after 4
    // bytes, then silence. The steps that never reach this gateway take none, so adding or moving
    // a step means changing this list as well.
    gateway->script("GET", "/api/dravo/document-access", json::array({
        {{"bodyJson", {{"ok", true}}}, {"headers", echoed}},
        {{"status", 401}, {"headers", echoed}, {"bodyJson", {{"error", "expired"}}}},
        {{"bodyJson", {{"ok", true}}}, {"headers", echoed}, {"truncateAt", 4}},
        {{"noReply", true}},
    }));
    gateway->script("GET", KNOWLEDGE_DOCUMENT, json::array({
        {{"body", "document words"}, {"headers", echoed}},
        {{"status", 403}, {"headers", echoed}, {"bodyJson", {{"error", "denied"}}}},
        {{"body", std::string(4096, 'd')}, {"headers", echoed}, {"truncateAt", 100}},
    }));
    store->script("PUT", "/doc.pdf", json::array({
        {{"headers", {{"ETag", "\"e1\""}, {"Set-Cookie", "oss=" + cookie}}}},
        {{"status", 403}, {"headers", echoed}, {"body", "<Error><Code>SignatureDoesNotMatch</Code></Error>"}},
        {{"body", std::string(1000, 'x')}, {"truncateAt", 10}},
    }));

    auto const base = gateway->http_base();
    // Taken while both fakes already hold their ports, so the kernel cannot hand out one of
    // theirs.
    auto const closed = "http://127.0.0.1:" + std::to_string(leak_corpus::closed_port());
    // The host and port are the live gateway's, so a failure here comes from the credentials in
    // the address and not from an unreachable server.
    auto const with_user_info = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(gateway->http_port());
    auto const signed_url = "https://bucket.oss.localhost:" + std::to_string(store->https_port()) +
                            "/doc.pdf?partNumber=1&uploadId=U1&Expires=99&Signature=" + signature;
    // Carries the same signature as the working address, so an error text that quotes the address
    // of a failed connection would show up as a finding.
    auto const closed_signed_url = "https://bucket.oss.localhost:" + std::to_string(leak_corpus::closed_port()) +
                                   "/doc.pdf?partNumber=2&Signature=" + signature;
    auto request = [&](std::string const& gateway_base) {
        return json{{"gatewayBase", gateway_base}, {"method", "GET"}, {"path", "/api/dravo/document-access"},
                    {"authorization", "Bearer " + token}};
    };
    leak_corpus::LeakSession session(leak_corpus::LeakSession::Env{{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
                                      {"KELVO_HTTP_CA_FILE", (certificates.path() / "ca.pem").string()},
                                      {"KELVO_OSS_HOST_SUFFIX", ".oss.localhost"},
                                      {"KELVO_INVOKE_WAIT_SCALE", std::to_string(test_support::WAIT_SCALE)}});
    // Downloads land only in the application's data folders (or a workspace the interface names).
    auto const downloads = session.home() / ".kelvo-templates";
    // The session makes only its temporary and XDG folders, so this one is created here, once the
    // session's HOME exists.
    std::filesystem::create_directories(downloads);
    auto download = [&](std::string const& name) {
        return json{{"gatewayBase", base}, {"method", "GET"}, {"path", KNOWLEDGE_DOCUMENT},
                    {"authorization", "Bearer " + token}, {"destinationPath", (downloads / name).string()}};
    };
    auto upload = [&](std::string const& url) {
        return json{{"signedUrl", url}, {"method", "PUT"}, {"headers", {{"Content-Type", "application/pdf"}}},
                    {"binaryBody", json::array({37, 80, 68, 70})}};
    };
    // A step succeeds with an answer of any HTTP status, rather than an error.
    leak_corpus::JourneyStep const steps[] = {
        {"request", "knowledge_dravo_json_request", request(base), true},
        {"request, credentials in the address", "knowledge_dravo_json_request", request(with_user_info), false},
        {"request, bad status", "knowledge_dravo_json_request", request(base), true},
        {"request, cut body", "knowledge_dravo_json_request", request(base), false},
        {"request, time-out", "knowledge_dravo_json_request", request(base), false},
        {"request, closed port", "knowledge_dravo_json_request", request(closed), false},
        {"download", "knowledge_dravo_download_to_file", download("document.txt"), true},
        {"download, bad status", "knowledge_dravo_download_to_file", download("denied.txt"), false},
        {"download, cut body", "knowledge_dravo_download_to_file", download("cut.txt"), false},
        {"upload part", "knowledge_oss_upload_part", upload(signed_url), true},
        {"upload part, bad status", "knowledge_oss_upload_part", upload(signed_url), true},
        {"upload part, cut body", "knowledge_oss_upload_part", upload(signed_url), false},
        {"upload part, closed port", "knowledge_oss_upload_part", upload(closed_signed_url), false},
    };
    // A step that is to fail cannot pass by mere silence: the session's call records a test
    // failure of its own when no answer comes within the limit.
    leak_corpus::call_steps(session, steps);
    session.finish_and_scan(corpus);
    // With no allowance at all, a marker in even one downloaded file, answer, event or standard
    // error line fails the test.
    leak_corpus::expect_no_leak(corpus, {});
    // Three of the four uploads arrive; the fourth goes to the closed port.
    EXPECT_EQ(store->requests().size(), 3u);
    // Four JSON requests and three downloads make seven. The request with credentials in its
    // address is not among them, which shows it was refused before anything was sent, and the
    // closed-port request went elsewhere.
    EXPECT_EQ(gateway->requests().size(), 7u);
}

} // namespace
