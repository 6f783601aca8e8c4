// The feedback attachment upload and the enterprise connector package download through the real kelvo-invoke
// against the fake marketplace (which also serves the identity routes) and the fake Gateway, each where it works
// and where the service refuses, cuts the body short or is not there. The user's token, credentials in the
// service address and the cookies and authorization the service sends back stay out of every file, standard
// error and answer; a key inside the downloaded package stays in the private file the Gateway reads.
#include "security/leak_corpus.h"
#include "support/base64.h"
#include "support/fake_http_service.h"
#include "support/sha256.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

// Sends four uploads and six downloads through one session, each meeting its own scripted reply or
// a closed port, then searches the leftovers for five planted markers. Replies are queued per
// route and used up in the order of the steps table, so a step added or moved there needs the same
// change in the script. The package key is the one marker allowed to remain, and only in the
// staged file, whose mode is checked after the scan.
TEST(ServicePackageLeaks, UploadsAndDownloadsKeepTheTokenAndThePackageToThemselves)
{
    auto service = test_support::FakeHttpService::start_fake("fake_marketplace.mjs");
    ASSERT_NE(service, nullptr);
    Corpus corpus;
    auto const token = corpus.plant(MarkerKind::AccessToken).value;
    auto const cookie = corpus.plant(MarkerKind::CookieHeader).value;
    auto const authorization = corpus.plant(MarkerKind::AuthorizationHeader).value;
    auto const user_info = corpus.plant(MarkerKind::UrlUserInfo).value;
    auto const package_key = corpus.plant(MarkerKind::ApiKey).value;
    json const echoed{{"Set-Cookie", "sid=" + cookie}, {"WWW-Authenticate", "Bearer " + authorization}};
    auto const package = "PK enterprise connector holding " + package_key;
    auto marked = echoed;
    marked["X-Kelvo-Enterprise-Connector"] = "true";
    marked["X-Kelvo-Package-Digest"] = "sha256:" + sha256::sha256_hex(package);
    // Only the header digest differs here: the body stays the same package and still fits the
    // expectedDigest that download() sends, so this case has to fail on the header alone.
    auto changed = marked;
    changed["X-Kelvo-Package-Digest"] = "sha256:" + sha256::sha256_hex(package + "changed");

    service->script("POST", "/api/files/upload/v2", json::array({
        {{"headers", echoed}, {"bodyJson", {{"data", {{"file_id", "file-1"}}}}}},
        {{"status", 500}, {"headers", echoed}, {"bodyJson", {{"message", "storage down"}}}},
        {{"headers", echoed}, {"bodyJson", {{"data", {{"file_id", "file-2"}}}}}, {"truncateAt", 6}},
    }));
    auto const package_path = "/api/tovrel/connectors/c1/download";
    // In order: intact, refused, cut at 10, wrong header digest, and no package headers at all,
    // since echoed lacks both the mark and the digest. The sixth download goes to the closed port
    // and uses no entry.
    service->script("GET", package_path, json::array({
        {{"headers", marked}, {"bodyBase64", base64::encode(package)}},
        {{"status", 403}, {"headers", marked}, {"bodyJson", {{"message", "not a member"}}}},
        {{"headers", marked}, {"bodyBase64", base64::encode(package)}, {"truncateAt", 10}},
        {{"headers", changed}, {"bodyBase64", base64::encode(package)}},
        {{"headers", echoed}, {"bodyBase64", base64::encode(package)}}, // not marked as the company's own
    }));

    // Declared before the session and so destroyed after it, which keeps the peer's directory in
    // place for as long as the session exists. Its script is written before the session starts.
    gateway_test::TempDir peer("leak-service-package-peer");
    gateway_test::write_file(peer / "script.json", json::object().dump());
    leak_corpus::LeakSession session(gateway_test::scripted_gateway_env(peer.path(), {
        {"KELVO_INVOKE_WAIT_SCALE", std::to_string(test_support::WAIT_SCALE)},
    }));
    // Ends the test here if the Gateway does not report ready, instead of letting later steps fail
    // for that reason.
    ASSERT_TRUE(session.process().read_event("gateway:ready"));

    auto const with_user_info = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(service->http_port());
    auto const closed = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(leak_corpus::closed_port());
    auto upload = [&](std::string const& base) {
        return json{{"corvenathAuthBase", base}, {"token", token}, {"name", "shot.png"}, {"mimeType", "image/png"},
                    {"bytes", {137, 80, 78, 71}}, {"headers", {{"X-Corvenath-User-Id", "u1"}}}};
    };
    auto download = [&](std::string const& base) {
        return json{{"corvenathAuthBase", base}, {"token", token}, {"path", package_path},
                    {"expectedDigest", "sha256:" + sha256::sha256_hex(package)}, {"fileName", "calendar.kelvo-connector"},
                    {"resourceId", "res-1"}, {"releaseRef", "rel:2"}, {"headers", {{"x-corvenath-company-id", "c1"}}}};
    };
    leak_corpus::JourneyStep const steps[] = {
        {"uploaded", "corvenath_feedback_upload_v2", upload(with_user_info), true},
        {"upload refused", "corvenath_feedback_upload_v2", upload(with_user_info), false},
        {"upload cut short", "corvenath_feedback_upload_v2", upload(with_user_info), false},
        {"upload to no service", "corvenath_feedback_upload_v2", upload(closed), false},
        {"downloaded", "corvenath_tovrel_enterprise_connector_package", download(with_user_info), true},
        {"download refused", "corvenath_tovrel_enterprise_connector_package", download(with_user_info), false},
        {"download cut short", "corvenath_tovrel_enterprise_connector_package", download(with_user_info), false},
        {"download changed", "corvenath_tovrel_enterprise_connector_package", download(with_user_info), false},
        {"download unmarked", "corvenath_tovrel_enterprise_connector_package", download(with_user_info), false},
        {"download from no service", "corvenath_tovrel_enterprise_connector_package", download(closed), false},
    };
    leak_corpus::call_steps(session, steps);
    session.finish_and_scan(corpus);
    // The whole place must match: a fixed stem, digits, then 32 hex characters. The requested
    // fileName's "calendar" has no part in it. The allowance and the mode check below share this
    // string, which keeps both on the same files.
    auto const staged = "^HOME/tmp/kelvo-enterprise-[0-9]+-sfr_[0-9a-f]{32}\\.kelvo-connector$";
    leak_corpus::expect_no_leak(corpus, {
        {staged, MarkerKind::ApiKey, "the downloaded package, kept 0600 for the Gateway until its clean-up delay ends"},
    });
    for (auto const& finding : corpus.findings()) {
        struct stat info {};
        if (std::regex_search(finding.place, std::regex(staged))) {
            // substr(5) drops "HOME/" and leaves a path below session.home(). A failed stat must
            // end the test, because info starts zeroed and a zero mode would pass the next check.
            ASSERT_EQ(::stat((session.home() / finding.place.substr(5)).c_str(), &info), 0) << finding.place;
            // No group or other permission bit may be set: 0600 & 077 is 0, while 0644 & 077 is
            // 044.
            EXPECT_EQ(info.st_mode & 077, 0U) << finding.place << " is open to others";
        }
    }
    // The token did travel to its own service, so its absence elsewhere means something.
    std::size_t bearing = 0;
    // Adds 1 for a request whose headers hold the token, however often it occurs there; searching
    // the dumped headers makes the count independent of the header's name.
    for (auto const& request : service->requests())
        bearing += request["headers"].dump().find("Bearer " + token) != std::string::npos;
    EXPECT_GE(bearing, 2U);
}

} // namespace
