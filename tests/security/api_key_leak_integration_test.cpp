// API-key journeys through the real kelvo-invoke: keys kept in the Secret Service (a D-Bus session with an
// unlocked gnome-keyring) and in the private fallback file when no bus is reachable, and the settings test of a
// key against the fake HTTP service, where it works and where it fails. A key may be in its store and in the
// answer that reads it back, nowhere else.
#include "security/leak_corpus.h"
#include "support/fake_http_service.h"
#include "support/private_bus_launcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using leak_corpus::Alphabet;
using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

std::vector<leak_corpus::Allowance> const& api_key_allowances()
{
    static std::vector<leak_corpus::Allowance> const s_allowed{
        {"^interface answer to get_api_key(_for_env)?$", MarkerKind::ApiKey, "reading a key back is what it is for"},
        {"^HOME/\\.local/share/Kelvo/credentials\\.json$", MarkerKind::ApiKey,
         "the fallback key file, private to the user (0600 in a 0700 folder)"},
        {"^HOME/\\.local/share/keyrings/", MarkerKind::ApiKey, "the Secret Service's own keyring"},
    };
    return s_allowed;
}

void save_and_read_back(leak_corpus::LeakSession& session, std::string const& key, std::string const& env_key)
{
    EXPECT_EQ(session.call("save_api_key", {{"key", key}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(session.call("get_api_key"), (json{{"ok", key}}));
    EXPECT_EQ(session.call("save_api_key_for_env", {{"envKey", "qa"}, {"key", env_key}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(session.call("get_api_key_for_env", {{"envKey", "qa"}}), (json{{"ok", env_key}}));
}

TEST(ApiKeyLeaks, KeysInTheSecretServiceStayInIt)
{
    Corpus corpus;
    auto const key = corpus.plant(MarkerKind::ApiKey).value;
    auto const env_key = corpus.plant(MarkerKind::ApiKey).value;
    leak_corpus::LeakSession session(leak_corpus::LeakSession::Env{{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}},
        test_support::keyring_bus_launcher());
    save_and_read_back(session, key, env_key);
    session.finish_and_scan(corpus);
    EXPECT_FALSE(std::filesystem::exists(session.home() / ".local/share/Kelvo/credentials.json"));
    leak_corpus::expect_no_leak(corpus, api_key_allowances());
}

TEST(ApiKeyLeaks, KeysInTheFallbackFileStayInIt)
{
    Corpus corpus;
    auto const key = corpus.plant(MarkerKind::ApiKey).value;
    auto const env_key = corpus.plant(MarkerKind::ApiKey).value;
    leak_corpus::LeakSession session(leak_corpus::LeakSession::Env
        {{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    save_and_read_back(session, key, env_key);
    session.finish_and_scan(corpus);
    struct stat status {};
    ASSERT_EQ(::stat((session.home() / ".local/share/Kelvo/credentials.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    leak_corpus::expect_no_leak(corpus, api_key_allowances());
}

// The settings test sends the key to the endpoint the user named and to nobody else; whatever the endpoint
// answers, and however the call fails, the key, the address's user-info and what the endpoint sends back stay
// out of the answer, standard error and the logs.
TEST(ApiKeyLeaks, TheSettingsTestKeepsItsKeyToItsEndpoint)
{
    auto service = test_support::FakeHttpService::start();
    ASSERT_NE(service, nullptr);
    Corpus corpus;
    auto const key = corpus.plant(MarkerKind::ApiKey).value;
    auto const user_info = corpus.plant(MarkerKind::UrlUserInfo).value;
    auto const cookie = corpus.plant(MarkerKind::CookieHeader).value;
    auto const authorization = corpus.plant(MarkerKind::AuthorizationHeader).value;
    json const echoed{{"Set-Cookie", "sid=" + cookie}, {"WWW-Authenticate", "Bearer " + authorization}};
    auto const ok_body = json{{"choices", {{{"message", {{"content", "OK"}}}}}}};
    struct Row {
        char const* name;
        char const* path;
        json reply; // null: the base names a closed port
        bool succeeds;
    };
    Row const rows[] = {
        {"success", "/ok", {{"bodyJson", ok_body}, {"headers", echoed}}, true},
        {"bad status echoing the key", "/denied",
         {{"status", 401}, {"headers", echoed}, {"bodyJson", {{"error", {{"message", "bad key " + key}}}}}}, false},
        {"cut body", "/cut", {{"bodyJson", ok_body}, {"headers", echoed}, {"truncateAt", 5}}, false},
        {"closed port", "/closed", nullptr, false},
    };
    leak_corpus::LeakSession session(leak_corpus::LeakSession::Env{{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}});
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const port = row.reply.is_null() ? leak_corpus::closed_port() : service->http_port();
        if (!row.reply.is_null())
            service->script("POST", std::string(row.path) + "/chat/completions", json::array({row.reply}));
        auto const answer = session.call("test_api", {{"apiKey", key}, {"language", "en"},
            {"baseUrl", "http://kelvo:" + user_info + "@127.0.0.1:" + std::to_string(port) + row.path}});
        EXPECT_EQ(answer.contains("ok"), row.succeeds) << answer.dump();
    }
    session.finish_and_scan(corpus);
    leak_corpus::expect_no_leak(corpus, {});
    EXPECT_EQ(service->requests().size(), 3u);
}

} // namespace
