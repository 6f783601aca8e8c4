// Gateway journeys through the real kelvo-invoke in front of the fake Gateway under Node.js: a chat turn, an
// attachment parsed with the identity's token, and the MCP and connector operations with OAuth client secrets,
// each answered once and refused (or left unanswered until the scaled wait runs out) once. Secrets go to the
// Gateway inside their frames, by design; they stay out of HOME, standard error and what the interface hears.
#include "logging/app_home.h"
#include "security/leak_corpus.h"

#include <gtest/gtest.h>

using leak_corpus::Corpus;
using leak_corpus::MarkerKind;
using nlohmann::json;

namespace {

TEST(GatewayLeaks, SecretsTravelOnlyInsideTheirFrames)
{
    Corpus corpus;
    auto const token = corpus.plant(MarkerKind::AccessToken).value;
    auto const client_secret = corpus.plant(MarkerKind::ClientSecret).value;
    auto const env_secret = corpus.plant(MarkerKind::ApiKey).value;
    auto const refresh = corpus.plant(MarkerKind::RefreshToken).value;

    // The fake's script and record file sit outside HOME: what the Gateway receives is its own business.
    gateway_test::TempDir peer("leak-gateway-peer");
    auto const refused = json{{"replyError", {{"message", "the server refused the configuration"}, {"code", "mcp.invalid"}}}};
    json const script{
        {"demo", true},
        {"commands", {
            {"attachment.parse", {{"each", json::array({
                json::array({{{"reply", {{"ok", true}, {"data", {{"status", "ready"}, {"text", "parsed"}}}}}}}),
                json::array({refused}),
                json::array({{{"silent", true}}}),
            })}}},
            {"mcp.add", {{"each", json::array({json::array({{{"reply", {{"ok", true}, {"data", nullptr}}}}}), json::array({refused})})}}},
            {"mcp.config.upsert", {{"each", json::array({json::array({{{"reply", {{"ok", true}, {"data", nullptr}}}}}), json::array({refused})})}}},
            {"connector.config.upsert", {{"each", json::array({json::array({{{"reply", {{"ok", true}, {"data", nullptr}}}}}), json::array({refused})})}}},
            {"connector.config.import", json::array({refused})},
            {"mcp.test_config", json::array({refused})},
            {"mcp.config.editable_path", json::array({{{"reply", {{"ok", true}, {"data", {{"revision", 1}}}}}}})},
        }},
    };
    gateway_test::write_file(peer / "script.json", script.dump());
    leak_corpus::LeakSession session(gateway_test::scripted_gateway_env(peer.path(), {
        {"ATTACHMENT_PARSER_TIMEOUT_MS", "1500"},
    }));
    ASSERT_TRUE(session.process().read_event("gateway:ready"));
    // The signed-in identity's OAuth settings, which the Gateway keeps, hold a client secret of their own.
    auto const app_home = session.home() / std::string(logging::app_data_dir_name());
    bool const enterprise = std::string_view(logging::app_data_dir_name()).starts_with(".kelvo-enterprise");
    auto const mcp_folder = (enterprise ? app_home / "companies" / "c1" / "users" / "u1" : app_home / "users" / "u1") / "mcp";
    std::filesystem::create_directories(mcp_folder);
    gateway_test::write_file(mcp_folder / "mcp-oauth.json",
        json{{"srv", {{"requestedScope", "s"}, {"clientInformation", {{"client_id", "c"}, {"client_secret", client_secret}}}}}}.dump());

    json const attachment{{"name", "report.pdf"}, {"localFile", {{"path", "/home/u/report.pdf"}}},
                          {"authApiBase", "https://id.example.test"}, {"authToken", token}, {"userId", "u-1"}};
    json const server{{"command", "npx"}, {"args", {"server"}}, {"env", {{"API_KEY", env_secret}}},
                      {"headers", {{"Authorization", "Bearer " + token}}}};
    json const oauth{{"client_id", "cid"}, {"client_secret", client_secret}, {"refresh_token", refresh}};
    struct Step {
        char const* command;
        json args;
        int answer; // 1: ok, 0: an error, -1: either (a command the Gateway answers later, as an event)
    };
    Step const steps[] = {
        {"new_chat", {{"mode", "chat"}, {"sessionId", "session-1"}}, 1},
        {"send_message", {{"message", "hello"}, {"mode", "chat"}, {"sessionId", "session-1"}, {"sessionTurnId", "turn-1"},
                          {"attachments", json::array({attachment})}}, 1},
        {"parse_attachment_for_context", {{"attachment", attachment}, {"sessionId", "session-1"}}, 1},
        {"parse_attachment_for_context", {{"attachment", attachment}}, 0},
        {"parse_attachment_for_context", {{"attachment", attachment}}, 0}, // unanswered: the wait runs out
        {"mcp_add", {{"name", "srv"}, {"config", server}}, -1},
        {"mcp_add", {{"name", "srv"}, {"config", server}}, -1},
        {"mcp_config_upsert", {{"name", "srv"}, {"config", server}, {"oauthClient", oauth}}, -1},
        {"mcp_config_upsert", {{"name", "srv"}, {"config", server}, {"oauthClient", oauth}}, -1},
        {"connector_config_upsert", {{"adapterKind", "mcp"}, {"adapterSchemaVersion", 1}, {"mutation", server},
                                     {"oauthClient", oauth}}, -1},
        {"connector_config_upsert", {{"adapterKind", "mcp"}, {"adapterSchemaVersion", 1}, {"mutation", server},
                                     {"oauthClient", oauth}}, -1},
        {"connector_config_import", {{"adapterKind", "mcp"}, {"adapterSchemaVersion", 1}, {"payload", server}}, -1},
        {"mcp_test_config", {{"config", server}}, -1},
        {"mcp_dry_run", {{"config", server}}, -1},
        {"mcp_add", {{"name", " "}, {"config", server}}, 0}, // refused before any frame
        {"set_config_snapshot", {{"config", {{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                                             {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}}}}, 1},
        {"mcp_get_editable_config", {{"name", "srv"}}, 1},
    };
    for (auto const& step : steps) {
        auto const answer = session.call(step.command, step.args);
        if (step.answer >= 0) {
            EXPECT_EQ(answer.contains("ok"), step.answer == 1) << step.command << ": " << answer.dump();
        }
    }
    auto const editable = session.call("mcp_get_editable_config", {{"name", "srv"}});
    EXPECT_EQ(editable["ok"]["oauthClient"]["hasClientSecret"], true) << editable.dump();
    session.finish_and_scan(corpus);
    leak_corpus::expect_no_leak(corpus, {
        {"/mcp/mcp-oauth\\.json$", MarkerKind::ClientSecret, "the identity's OAuth settings, kept for the Gateway"},
    });

    // The secrets did reach the Gateway, so their absence elsewhere means something.
    auto const frames = gateway_test::read_file(peer / "record.jsonl");
    for (auto const& marker : {token, client_secret, env_secret, refresh})
        EXPECT_NE(frames.find(marker), std::string::npos) << marker;
}

} // namespace
