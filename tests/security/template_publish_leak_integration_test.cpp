// The template publish flow past a single chunk, through the real kelvo-invoke against the fake marketplace: a
// signed-in user's template is prepared for publishing, sent in chunks to upload addresses whose signed query
// holds a marker, and the upload is ended; a chunk is refused by the service, finds no service, asks for a range
// past the package, and names an address the service does not take. The token, the signed query, credentials in
// the service address and what the service sends back stay out of every file, standard error and answer. A
// connector package the Gateway exported is published through its reference: once where the service takes it,
// where it refuses the upload, where it is not there, and with a reference already used.
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"
#include "security/leak_corpus.h"
#include "support/base64.h"
#include "support/fake_http_service.h"
#include "support/package_corpus.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

json const PUBLISH_LEAK_IDENTITY{{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                                 {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}};

// The signed-in identity's template root under `home`, as the program works it out.
std::optional<fs::path> publish_leak_template_root(fs::path const& home)
{
    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(PUBLISH_LEAK_IDENTITY);
    if (!snapshot || !mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell) ||
        !mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell))
        return std::nullopt;
    auto root = mcp_editable_config::current_user_template_root(home / std::string(logging::app_data_dir_name()), cell);
    if (!root)
        return std::nullopt;
    return *root;
}

TEST(TemplatePublishLeaks, TheSignedUploadAddressAndTheTokenStayOnTheWire)
{
    auto service = test_support::FakeHttpService::start_fake("fake_marketplace.mjs");
    ASSERT_NE(service, nullptr);
    Corpus corpus;
    auto const token = corpus.plant(MarkerKind::AccessToken).value;
    auto const signature = corpus.plant(MarkerKind::SignedQuery).value;
    auto const cookie = corpus.plant(MarkerKind::CookieHeader).value;
    auto const authorization = corpus.plant(MarkerKind::AuthorizationHeader).value;
    auto const user_info = corpus.plant(MarkerKind::UrlUserInfo).value;
    json const echoed{{"Set-Cookie", "sid=" + cookie}, {"Authorization", "Bearer " + authorization}};

    auto const chunks = std::string("/api/tovrel/templates/tpl-9/chunks");
    service->script("PUT", chunks, json::array({
        {{"headers", echoed}, {"bodyJson", {{"data", {{"received", 8}}}}}},
        {{"headers", echoed}, {"bodyJson", {{"data", {{"received", 8}}}}}},
        {{"status", 500}, {"headers", echoed}, {"bodyJson", {{"message", "chunk store down"}}}},
    }));

    // The identity reaches the program through the Gateway, which must be there to take it.
    gateway_test::TempDir peer("leak-publish-peer");
    gateway_test::write_file(peer / "script.json", json::object().dump());
    leak_corpus::LeakSession session(gateway_test::scripted_gateway_env(peer.path()));
    ASSERT_TRUE(session.process().read_event("gateway:ready"));
    ASSERT_EQ(session.call("set_config_snapshot", {{"config", PUBLISH_LEAK_IDENTITY}}), (json{{"ok", nullptr}}));
    auto const root = publish_leak_template_root(session.home());
    ASSERT_TRUE(root);
    fs::create_directories(*root / "alpha");
    gateway_test::write_file(*root / "alpha" / "TEMPLATE.md", test_support::demo_template_md());
    gateway_test::write_file(*root / "alpha" / "template-dependencies.json", test_support::EMPTY_DEPENDENCIES);

    auto const prepared = session.call("template_package_broker_prepare_publish_v2", {{"sourceTemplateId", "alpha"}});
    ASSERT_TRUE(prepared["ok"].is_object()) << prepared.dump();
    auto const upload_ref = prepared["ok"].value("uploadRef", "");
    auto const size = prepared["ok"].value("sizeBytes", std::uint64_t{0});
    ASSERT_GT(size, 8U);

    auto const with_user_info = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(service->http_port());
    auto const closed = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(leak_corpus::closed_port());
    auto const signed_path = chunks + "?X-Kelvo-Expires=600&X-Kelvo-Signature=" + signature;
    std::string const operation = "publish-0123456789abcdef";
    auto chunk = [&](std::string const& base, std::string const& path, std::uint64_t offset, std::uint64_t length) {
        return json{{"corvenathAuthBase", base}, {"token", token}, {"path", path}, {"uploadRef", upload_ref},
                    {"offset", offset}, {"length", length}, {"operationId", operation}};
    };
    leak_corpus::JourneyStep const steps[] = {
        {"upload begun", "corvenath_tovrel_template_upload_begin", {{"operationId", operation}}, true},
        {"first chunk", "corvenath_tovrel_template_package_chunk", chunk(with_user_info, signed_path, 0, 8), true},
        {"second chunk", "corvenath_tovrel_template_package_chunk", chunk(with_user_info, signed_path, 8, size - 8), true},
        {"chunk refused", "corvenath_tovrel_template_package_chunk", chunk(with_user_info, signed_path, 0, 8), false},
        {"chunk to no service", "corvenath_tovrel_template_package_chunk", chunk(closed, signed_path, 0, 8), false},
        {"range past the package", "corvenath_tovrel_template_package_chunk", chunk(with_user_info, signed_path, size, 8), false},
        {"address not taken", "corvenath_tovrel_template_package_chunk",
         chunk(with_user_info, "/api/elsewhere/chunks?X-Kelvo-Signature=" + signature, 0, 8), false},
        {"upload ended", "corvenath_tovrel_template_upload_end", {{"operationId", operation}}, true},
    };
    leak_corpus::call_steps(session, steps);
    session.finish_and_scan(corpus);
    leak_corpus::expect_no_leak(corpus, {});
    // The signed address went to its own service, so its absence elsewhere means something.
    std::size_t signed_puts = 0;
    for (auto const& request : service->requests())
        signed_puts += request.value("target", "") == signed_path;
    EXPECT_EQ(signed_puts, 3U) << "two chunks and the refused one";
}

// The control frames the backend sent the fake Gateway, from its record.
std::vector<json> publish_leak_control_frames(fs::path const& record)
{
    std::vector<json> frames;
    std::istringstream lines(gateway_test::read_file(record));
    for (std::string line; std::getline(lines, line);) {
        auto const entry = json::parse(line, nullptr, false);
        if (entry.is_discarded() || entry.value("kind", "") != "stdin")
            continue;
        auto frame = json::parse(entry.value("line", ""), nullptr, false);
        if (!frame.is_discarded() && frame.value("type", "") == "control")
            frames.push_back(std::move(frame));
    }
    return frames;
}

TEST(TemplatePublishLeaks, AnExportedConnectorIsPublishedWithoutItsKeyOrTheTokenLeaking)
{
    auto service = test_support::FakeHttpService::start_fake("fake_marketplace.mjs");
    ASSERT_NE(service, nullptr);
    Corpus corpus;
    auto const token = corpus.plant(MarkerKind::AccessToken).value;
    auto const package_key = corpus.plant(MarkerKind::ApiKey).value;
    auto const cookie = corpus.plant(MarkerKind::CookieHeader).value;
    auto const user_info = corpus.plant(MarkerKind::UrlUserInfo).value;
    json const echoed{{"Set-Cookie", "sid=" + cookie}};
    service->script("POST", "/api/tovrel/connector-package-upload-sessions", json::array({
        {{"headers", echoed}, {"bodyJson", {{"data", {{"upload_session_id", "session-1"}}}}}},
        {{"status", 413}, {"headers", echoed}, {"bodyJson", {{"message", "package too large"}}}},
    }));

    gateway_test::TempDir peer("leak-connector-publish-peer");
    gateway_test::write_file(peer / "script.json", json::object().dump());
    leak_corpus::LeakSession session(gateway_test::scripted_gateway_env(peer.path()));
    ASSERT_TRUE(session.process().read_event("gateway:ready"));
    // The Gateway writes the exported package to the file behind the reference, as it does after an export.
    std::size_t exports = 0;
    auto exported = [&] {
        auto const answer = session.call("prepare_connector_package_publish_file", {{"suggestedFileName", "c.kelvo-connector"}});
        ++exports;
        EXPECT_TRUE(test_support::wait_until([&] { return publish_leak_control_frames(peer / "record.jsonl").size() >= exports; }));
        auto const frames = publish_leak_control_frames(peer / "record.jsonl");
        if (frames.size() >= exports)
            std::ofstream(frames.back().value("path", ""), std::ios::binary) << "PK exported connector with " << package_key;
        return answer.contains("ok") ? answer["ok"].value("exportFileRef", "") : std::string();
    };
    auto const with_user_info = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(service->http_port());
    auto const closed = "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(leak_corpus::closed_port());
    auto publish = [&](std::string const& base, std::string const& reference) {
        return json{{"corvenathAuthBase", base}, {"token", token}, {"exportFileRef", reference}, {"spaceId", "space-1"},
                    {"title", "Calendar"}};
    };
    auto const first = exported();
    struct Step {
        char const* name;
        json args;
        bool succeeds;
    };
    Step const steps[] = {
        {"published", publish(with_user_info, first), true},
        {"reference used again", publish(with_user_info, first), false},
        {"upload refused", publish(with_user_info, exported()), false},
        {"no service", publish(closed, exported()), false},
    };
    for (auto const& step : steps) {
        auto const answer = session.call("corvenath_tovrel_connector_publish_from_export_ref", step.args);
        EXPECT_EQ(answer.contains("ok"), step.succeeds) << step.name << ": " << answer.dump().substr(0, 400);
    }
    session.finish_and_scan(corpus);
    leak_corpus::expect_no_leak(corpus, {});
    // The package went to its own service inside the upload, so its absence elsewhere means something.
    auto const uploads = service->requests_to("/api/tovrel/connector-package-upload-sessions");
    ASSERT_EQ(uploads.size(), 2U);
    EXPECT_NE(base64::decode(json::parse(base64::decode(uploads[0].value("bodyBase64", "")).value_or("{}"))
                                 .value("content_base64", ""))
                  .value_or("")
                  .find(package_key),
              std::string::npos);
}

} // namespace
