// Update journeys through the real kelvo-invoke against the fake release service: the check (resolver with the
// user's token, then the pre-signed metadata document) and the installer prefetch, where they work and where they
// fail. The token, the signed query of the metadata address and credentials in the resolver address stay out of
// the logs, the download cache, standard error and the answers.
#include "security/leak_corpus.h"
#include "support/fake_http_service.h"

#include <gtest/gtest.h>

using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

constexpr char UPDATE_RESOLVER[] = "/api/v1/releases/kelvo-app/meta-info";
constexpr char UPDATE_METADATA[] = "/kelvo-app/desktop/v3/personal/update-meta-win.json";

TEST(UpdateLeaks, TheTokenAndTheSignedMetadataAddressStayWithTheirService)
{
    // TLS is on because the metadata address below is built on the https base; the session is
    // given the service's CA file to go with it.
    auto service = test_support::FakeHttpService::start_fake("fake_release_service.mjs", test_support::FakeHttpService::Tls::On);
    ASSERT_NE(service, nullptr);
    Corpus corpus;
    auto const token = corpus.plant(MarkerKind::AccessToken).value;
    auto const signature = corpus.plant(MarkerKind::SignedQuery).value;
    auto const user_info = corpus.plant(MarkerKind::UrlUserInfo).value;
    auto const cookie = corpus.plant(MarkerKind::CookieHeader).value;

    // The signature reaches the program inside the resolver's reply, not as an argument, so the
    // scan also covers a secret the caller never passed in.
    auto const meta_url = service->https_base() + UPDATE_METADATA + "?Expires=99&OSSAccessKeyId=k&Signature=" + signature;
    json const decision{{"schemaVersion", "1"}, {"decisionId", "d-1"}, {"releaseId", "r-2"}, {"channel", "stable"},
                        {"version", "3.15.0"}, {"flavor", "personal"}, {"platform", "windows"}, {"arch", "x86_64"},
                        {"updateAvailable", true}, {"mandatory", false}, {"metaUrl", meta_url},
                        {"expiresAt", "2999-01-01T00:00:00Z"}};
    json const echoed{{"Set-Cookie", "sid=" + cookie}};
    // These go to the four checks that reach the resolver, in order: two good decisions, a 404
    // whose body repeats the user's token, and a decision cut at 30. The prefetches and the
    // closed-port check draw none of them.
    service->script("GET", UPDATE_RESOLVER, json::array({
        {{"bodyJson", decision}, {"headers", echoed}},
        {{"bodyJson", decision}, {"headers", echoed}},
        {{"status", 404}, {"headers", echoed}, {"body", "no release for " + token}},
        {{"bodyJson", decision}, {"truncateAt", 30}},
    }));
    json metadata{{"releaseVersion", "3.15.0"}, {"buildVersion", 315}, {"notes", "n"}, {"publishedAt", "2026-01-02T03:04:05Z"}};
    metadata["artifacts"] = json::array({{{"fileName", "kelvo-setup-3.15.0.exe"}, {"size", 1024}}});
    // The first check and the first prefetch each take a good document. The 403 repeats because it
    // has to serve both the second check and the last prefetch; the three checks between them fail
    // before they learn a document address.
    service->script("GET", UPDATE_METADATA, json::array({
        {{"headers", echoed}, {"bodyJson", metadata}},
        {{"headers", echoed}, {"bodyJson", metadata}}, // the prefetch reads the document again
        {{"status", 403}, {"headers", echoed}, {"body", "<Error><Code>AccessDenied</Code></Error>"}, {"repeat", true}},
    }));

    auto const with_user_info = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(service->http_port());
    auto const closed = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(leak_corpus::closed_port());
    // The current version 1.0.0 lies below the offered 3.15.0, which fits the decision's
    // updateAvailable.
    auto check = [&](std::string const& base) {
        return json{{"baseUrl", base}, {"flavor", "personal"}, {"authToken", token}, {"currentVersion", "1.0.0"}};
    };
    leak_corpus::LeakSession session(leak_corpus::LeakSession::Env{{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}, {"KELVO_HTTP_CA_FILE", service->ca_file()},
                                      {"PATH", "/usr/bin:/bin"}});
    // A prefetch gets no arguments, so it depends on what an earlier check left in the session.
    // The order also pairs each step with its scripted reply, so a step cannot be moved without
    // changing both scripts.
    leak_corpus::JourneyStep const steps[] = {
        {"check", "check_for_update", check(with_user_info), true},
        {"prefetch", "prefetch_update_artifact", json::object(), true},
        {"check, metadata refused", "check_for_update", check(with_user_info), false},
        {"check, resolver refused", "check_for_update", check(with_user_info), false},
        {"check, cut body", "check_for_update", check(with_user_info), false},
        {"check, closed port", "check_for_update", check(closed), false},
        {"prefetch, metadata refused", "prefetch_update_artifact", json::object(), false},
    };
    leak_corpus::call_steps(session, steps, std::chrono::seconds(90));
    session.finish_and_scan(corpus);
    // The empty list excuses nothing, so even the answer to a successful check must not hold the
    // signature from the metadata address.
    leak_corpus::expect_no_leak(corpus, {});
}

} // namespace
