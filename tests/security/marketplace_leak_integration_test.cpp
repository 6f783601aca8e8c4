// Marketplace and usage-service journeys through the real kelvo-invoke against the fake marketplace: the usage
// summary, the listing, a template's JSON, a publish upload and the API key the service hands out, each where it
// works and where it fails. The user's token, credentials in the service address and the cookies and
// authorization the service sends back stay out of every file, standard error and every answer; the handed-out
// key reaches only the answer that asked for it.
#include "security/leak_corpus.h"
#include "support/fake_http_service.h"

#include <gtest/gtest.h>

using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

// Runs a table of twelve interface calls through one session, then searches what they left behind
// for five planted markers. The markers enter from two sides: the token and the address
// credentials in the call arguments, the cookie, authorization and key in the replies scripted on
// the fake service. Steps use up those replies in table order, so the table and the scripts have
// to change together. The scan comes last, after the failing calls too, and a single allowance
// decides which finding is accepted.
TEST(MarketplaceLeaks, TheTokenAndTheHandedOutKeyStayWhereTheyBelong)
{
    auto service = test_support::FakeHttpService::start_fake("fake_marketplace.mjs", test_support::FakeHttpService::Tls::Off,
                                                             "--quiet");
    ASSERT_NE(service, nullptr);
    Corpus corpus;
    auto const token = corpus.plant(MarkerKind::AccessToken).value;
    auto const key = corpus.plant(MarkerKind::ApiKey).value;
    auto const cookie = corpus.plant(MarkerKind::CookieHeader).value;
    auto const authorization = corpus.plant(MarkerKind::AuthorizationHeader).value;
    auto const user_info = corpus.plant(MarkerKind::UrlUserInfo).value;
    json const echoed{{"Set-Cookie", "sid=" + cookie}, {"Authorization", "Bearer " + authorization}};

    // The first summary step meets the usage data and the second the 500; the third goes to the
    // closed port and needs no entry here.
    service->script("GET", "/api/tovrel/usage/summary", json::array({
        {{"headers", echoed}, {"bodyJson", {{"data", {{"used_tokens", 5}}}}}},
        {{"status", 500}, {"headers", echoed}, {"bodyJson", {{"message", "usage store down"}}}},
    }));
    // Both replies have the same body, but truncateAt 8 cuts the second, so its step fails on an
    // incomplete answer rather than on an error status.
    service->script("GET", "/api/tovrel/templates/marketplace.json", json::array({
        {{"headers", echoed}, {"bodyJson", {{"data", {{"templates", json::array()}}}}}},
        {{"headers", echoed}, {"bodyJson", {{"data", {{"templates", json::array()}}}}}, {"truncateAt", 8}},
    }));
    service->script("POST", "/api/tovrel/membership/api-key/ensure", json::array({
        {{"headers", echoed}, {"bodyJson", {{"data", {{"api_key", key}}}}}},
        {{"status", 401}, {"headers", echoed}, {"bodyJson", {{"message", "expired"}}}},
    }));

    auto const base = service->http_base();
    auto const with_user_info = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(service->http_port());
    // The credentials are in this address too, so an error text that quoted the address it could
    // not reach would be found by the scan.
    auto const closed = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(leak_corpus::closed_port());
    auto at = [&](json args, std::string const& address) {
        args["corvenathAuthBase"] = address;
        args["token"] = token;
        return args;
    };
    std::string const operation = "upload-0123456789abcdef";
    struct Step {
        char const* command;
        json args;
        bool succeeds;
    };
    // The chunk route has no script above, so its success rests on the fake's own answer. Begin
    // and end carry neither address nor token and are written without at(); end has to succeed
    // even though the chunk before it failed.
    Step const steps[] = {
        {"corvenath_tovrel_summary", at({{"companyId", "c1"}}, with_user_info), true},
        {"corvenath_tovrel_summary", at({{"companyId", "c1"}}, base), false},
        {"corvenath_tovrel_summary", at({{"companyId", "c1"}}, closed), false},
        {"corvenath_tovrel_template_marketplace", at(json::object(), base), true},
        {"corvenath_tovrel_template_marketplace", at(json::object(), base), false},
        {"corvenath_tovrel_personal_api_key_ensure", at({{"userId", "u1"}}, base), true},
        {"corvenath_tovrel_personal_api_key_ensure", at({{"userId", "u1"}}, base), false},
        {"corvenath_tovrel_personal_api_key_ensure", at({{"userId", "u1"}}, closed), false},
        {"corvenath_tovrel_template_upload_begin", {{"operationId", operation}}, true},
        {"corvenath_tovrel_template_chunk", at({{"path", "/api/tovrel/templates/t1/chunks"}, {"bytes", {1, 2, 3}},
                                                {"operationId", operation}}, with_user_info), true},
        {"corvenath_tovrel_template_chunk", at({{"path", "/api/tovrel/templates/t1/chunks"}, {"bytes", {1, 2, 3}},
                                                {"operationId", operation}}, closed), false},
        {"corvenath_tovrel_template_upload_end", {{"operationId", operation}}, true},
    };
    leak_corpus::LeakSession session(leak_corpus::LeakSession::Env{{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}});
    for (auto const& step : steps) {
        auto const answer = session.call(step.command, step.args);
        EXPECT_EQ(answer.contains("ok"), step.succeeds) << step.command << ": " << answer.dump();
    }
    session.finish_and_scan(corpus);
    // The pattern is anchored at both ends and tied to the ApiKey kind: the same key in a log, or
    // the token in this very answer, still fails the test.
    leak_corpus::expect_no_leak(corpus, {
        {"^interface answer to corvenath_tovrel_personal_api_key_ensure$", MarkerKind::ApiKey,
         "the interface asked for the key the service hands out"},
    });
}

} // namespace
