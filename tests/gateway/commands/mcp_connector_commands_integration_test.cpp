// The MCP server, connector and connector package commands through the real kelvo-invoke against the fake Gateway
// under Node.js: the frame each call queues (name, params, identifier prefix, trace identifier) and its answer,
// the Gateway's reply reaching the page as a `gateway:frame` event, the refusals that send nothing (and which of
// them spend an identifier), the editable MCP configuration over a committed identity in a HOME sandbox, and that
// the secrets a call carries never leave the queued frame.
#include "logging/app_home.h"

#include "gateway/commands/gateway_invoke.h"
#include "support/json_lines.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>

using namespace gateway_commands_test;

namespace {

enum class Answer { Null, CommandId, Reply };

// One accepted call: the frame it must queue and what it must answer. `trace_id` null: the frame carries none.
struct McpRow {
    char const* command;
    char const* args;
    char const* frame;
    char const* params;
    char const* prefix;
    Answer answer;
    char const* trace_id = nullptr;
};

Json snapshot_of(std::string const& user, std::string const& company)
{
    return Json{{"cloudIdentityRevision", 1},
                {"cloudAuthPhase", "authenticated"},
                {"cloudExternalUserId", user},
                {"cloudCompanyId", company}};
}

// The folder of the identity's "mcp.json" below the sandbox HOME (the build's edition decides the layout).
fs::path identity_mcp_folder(fs::path const& home)
{
    auto const base = home / std::string(logging::app_data_dir_name());
    bool const enterprise = std::string_view(logging::app_data_dir_name()).starts_with(".kelvo-enterprise");
    return (enterprise ? base / "companies" / "c1" / "users" / "u1" : base / "users" / "u1") / "mcp";
}

void commit_identity(GatewayInvoke& gateway)
{
    ASSERT_EQ(gateway.call("set_config_snapshot", {{"config", snapshot_of("u1", "c1")}}).value("ok", Json(1)),
              Json(nullptr));
}

void plant_oauth_settings(fs::path const& home, char const* content)
{
    auto const folder = identity_mcp_folder(home);
    fs::create_directories(folder);
    if (content)
        write_file(folder / "mcp-oauth.json", content);
    else
        fs::remove(folder / "mcp-oauth.json");
}

void expect_frame(McpRow const& row, Json const& frame)
{
    EXPECT_EQ(frame["type"], "command");
    EXPECT_EQ(frame["payload"]["name"], row.frame);
    EXPECT_EQ(frame["payload"]["params"], Json::parse(row.params));
    auto const command_id = frame.value("commandId", "");
    EXPECT_TRUE(std::regex_match(command_id, std::regex(std::string("^cmd_") + row.prefix + "_\\d+_\\d+$")))
        << command_id;
    EXPECT_EQ(frame.value("id", ""), "frame_" + command_id);
    if (row.trace_id) {
        EXPECT_EQ(frame.value("traceId", ""), row.trace_id);
        EXPECT_EQ(frame["payload"].value("traceId", ""), row.trace_id);
    } else {
        EXPECT_FALSE(frame.contains("traceId") || frame["payload"].contains("traceId")) << frame;
    }
}

// The fake answers the editable-configuration query with this; every other command with ok and no data.
constexpr char const* EDITABLE_REPLY = R"({"revision": 4, "config": {"command": "npx"}})";

McpRow const EVERY_MCP_COMMAND[] = {
    {"mcp_list", R"({})", "mcp.list", R"({})", "desktop_mcp_list", Answer::Null},
    {"mcp_add", R"({"name": " fs ", "config": {"command": "npx", "env": {"K": "v"}}})", "mcp.add",
     R"({"name": "fs", "config": {"command": "npx", "env": {"K": "v"}}})", "desktop_mcp_add", Answer::Null},
    {"mcp_remove", R"({"name": " fs "})", "mcp.remove", R"({"name": "fs"})", "desktop_mcp_remove", Answer::Null},
    {"mcp_reconnect", R"({"name": "fs\t"})", "mcp.reconnect", R"({"name": "fs"})", "desktop_mcp_reconnect",
     Answer::Null},
    {"mcp_set_enabled", R"({"name": " fs ", "enabled": false, "traceId": " t "})", "mcp.set_enabled",
     R"({"name": "fs", "enabled": false})", "desktop_mcp_set_enabled", Answer::Null, "t"},
    {"mcp_set_enabled", R"({"name": "fs", "enabled": true, "traceId": "  "})", "mcp.set_enabled",
     R"({"name": "fs", "enabled": true})", "desktop_mcp_set_enabled", Answer::Null},
    {"mcp_oauth_start", R"({"name": " fs"})", "mcp.oauth.start", R"({"name": "fs"})", "desktop_mcp_oauth_start",
     Answer::Null},
    {"mcp_oauth_cancel", R"({"name": "fs "})", "mcp.oauth.cancel", R"({"name": "fs"})", "desktop_mcp_oauth_cancel",
     Answer::Null},
    {"mcp_approve", R"({"name": " s "})", "mcp.approval.respond", R"({"decision": "allow", "name": "s", "scope": "once"})",
     "desktop_mcp_approval", Answer::Null},
    {"mcp_approve", R"({"name": "s", "scope": " always "})", "mcp.approval.respond",
     R"({"decision": "allow", "name": "s", "scope": "always"})", "desktop_mcp_approval", Answer::Null},
    {"mcp_approve", R"({"name": "s", "scope": " "})", "mcp.approval.respond", R"({"decision": "allow", "name": "s"})",
     "desktop_mcp_approval", Answer::Null},
    {"mcp_deny", R"({"name": " s "})", "mcp.approval.respond", R"({"decision": "deny", "name": "s"})",
     "desktop_mcp_deny", Answer::Null},
    {"mcp_config_upsert", R"({"name": " fs ", "config": {"url": "u"}, "oauthClient": {"clientId": "c"}})",
     "mcp.config.upsert", R"({"name": "fs", "config": {"url": "u"}, "oauthClient": {"clientId": "c"}})",
     "desktop_mcp_config_upsert", Answer::CommandId},
    {"mcp_config_upsert", R"({"name": "fs", "config": {}, "oauthClient": null})", "mcp.config.upsert",
     R"({"name": "fs", "config": {}})", "desktop_mcp_config_upsert", Answer::CommandId},
    {"mcp_test_config", R"({"config": {"command": "x"}})", "mcp.test_config", R"({"config": {"command": "x"}})",
     "desktop_mcp_test_config", Answer::Null},
    {"mcp_dry_run", R"({"config": {"a": 1}, "requestId": " r1 "})", "mcp.dry_run",
     R"({"config": {"a": 1}, "requestId": "r1"})", "desktop_mcp_dry_run", Answer::Null},
    {"mcp_dry_run", R"({"config": {}, "requestId": " "})", "mcp.dry_run", R"({"config": {}})", "desktop_mcp_dry_run",
     Answer::Null},
    {"mcp_get_stderr", R"({"name": " fs ", "requestId": "r2"})", "mcp.stderr", R"({"name": "fs", "requestId": "r2"})",
     "desktop_mcp_stderr", Answer::Null},
    {"mcp_which", R"({"command": " npx ", "requestId": null})", "mcp.which", R"({"command": "npx"})",
     "desktop_mcp_which", Answer::Null},
    {"mcp_get_editable_config", R"({"name": " srv "})", "mcp.config.editable_path", R"({"name": "srv"})",
     "desktop_mcp_editable", Answer::Reply},

    {"connector_catalog_list", R"({})", "connector.catalog.list", R"({})", "desktop_connector_catalog_list",
     Answer::Null},
    {"connector_list", R"({})", "connector.list", R"({})", "desktop_connector_list", Answer::Null},
    {"connector_list", R"({"definitionOrigin": "  ", "adapterKind": " mcp ", "adapterSchemaVersion": 1})",
     "connector.list", R"({"definitionOrigin": "  ", "adapterKind": "mcp", "adapterSchemaVersion": 1})",
     "desktop_connector_list", Answer::Null},
    {"connector_list", R"({"definitionOrigin": ""})", "connector.list", R"({})", "desktop_connector_list",
     Answer::Null},
    {"connector_status", R"({"instanceRef": null})", "connector.status", R"({})", "desktop_connector_status",
     Answer::Null},
    {"connector_status", R"({"instanceRef": {"kind": "readonlySource", "readonlySourceId": "r"}})",
     "connector.status", R"({"instanceRef": {"kind": "readonlySource", "readonlySourceId": "r"}})",
     "desktop_connector_status", Answer::Null},
    {"connector_detect",
     R"({"instanceRef": {"kind": "binding", "bindingId": " ", "extra": 1}, "adapterKind": " mcp ",
         "adapterSchemaVersion": 1})",
     "connector.detect",
     R"({"adapterKind": "mcp", "adapterSchemaVersion": 1,
         "instanceRef": {"bindingId": " ", "extra": 1, "kind": "binding"}})",
     "desktop_connector_detect", Answer::Null},
    {"connector_reconnect", R"({"instanceRef": {"kind": "binding", "bindingId": "b1"}, "adapterKind": "mcp",
                                "adapterSchemaVersion": 3})",
     "connector.reconnect", R"({"adapterKind": "mcp", "adapterSchemaVersion": 3, "instanceRef": {"kind": "binding",
                                "bindingId": "b1"}})",
     "desktop_connector_reconnect", Answer::Null},
    {"connector_auth_start", R"({"instanceRef": {"kind": "binding", "bindingId": "b1"}, "adapterKind": "mcp",
                                 "adapterSchemaVersion": 1, "activateAfterAuthorization": true})",
     "connector.auth.start", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "instanceRef": {"kind": "binding",
                                 "bindingId": "b1"}, "activateAfterAuthorization": true})",
     "desktop_connector_auth_start", Answer::Null},
    {"connector_auth_start", R"({"instanceRef": {"kind": "binding", "bindingId": "b1"}, "adapterKind": "mcp",
                                 "adapterSchemaVersion": 1, "activateAfterAuthorization": false})",
     "connector.auth.start", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "instanceRef": {"kind": "binding",
                                 "bindingId": "b1"}})",
     "desktop_connector_auth_start", Answer::Null},
    {"connector_auth_cancel", R"({"instanceRef": {"kind": "binding", "bindingId": "b1"}, "adapterKind": "mcp",
                                  "adapterSchemaVersion": 1})",
     "connector.auth.cancel", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "instanceRef": {"kind": "binding",
                                  "bindingId": "b1"}})",
     "desktop_connector_auth_cancel", Answer::Null},
    {"connector_auth_revoke", R"({"instanceRef": {"kind": "binding", "bindingId": "b1"}, "adapterKind": "mcp",
                                  "adapterSchemaVersion": 1})",
     "connector.auth.revoke", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "instanceRef": {"kind": "binding",
                                  "bindingId": "b1"}})",
     "desktop_connector_auth_revoke", Answer::CommandId},
    {"connector_approval_respond", R"({"instanceRef": {"kind": "binding", "bindingId": "b1"}, "adapterKind": "mcp",
                                       "adapterSchemaVersion": 1, "decision": "allow", "scope": "once"})",
     "connector.approval.respond", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "instanceRef": {"kind":
                                       "binding", "bindingId": "b1"}, "decision": "allow", "scope": "once"})",
     "desktop_connector_approval_respond", Answer::Null},
    {"connector_approval_respond", R"({"instanceRef": {"kind": "binding", "bindingId": "b1"}, "adapterKind": "mcp",
                                       "adapterSchemaVersion": 1, "decision": "deny", "scope": null})",
     "connector.approval.respond", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "instanceRef": {"kind":
                                       "binding", "bindingId": "b1"}, "decision": "deny"})",
     "desktop_connector_approval_respond", Answer::Null},
    {"connector_set_enabled", R"({"instanceRef": {"kind": "binding", "bindingId": "b1"}, "enabled": false,
                                  "adapterKind": "mcp", "adapterSchemaVersion": 2, "expectedRevision": " r "})",
     "connector.set_enabled", R"({"adapterKind": "mcp", "adapterSchemaVersion": 2, "instanceRef": {"kind": "binding",
                                  "bindingId": "b1"}, "enabled": false, "expectedRevision": " r "})",
     "desktop_connector_set_enabled", Answer::CommandId},
    {"connector_remove", R"({"instanceRef": {"kind": "binding", "bindingId": "b1"}, "adapterKind": "mcp",
                             "adapterSchemaVersion": 1, "expectedRevision": ""})",
     "connector.remove", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "instanceRef": {"kind": "binding",
                             "bindingId": "b1"}})",
     "desktop_connector_remove", Answer::CommandId},
    {"connector_config_upsert", R"({"adapterKind": " mcp", "adapterSchemaVersion": 1, "mutation": {"op": "set"},
                                    "oauthClient": null})",
     "connector.config.upsert", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "mutation": {"op": "set"}})",
     "desktop_connector_config_upsert", Answer::CommandId},
    {"connector_config_upsert", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "mutation": {},
                                    "oauthClient": {"clientId": "c"}})",
     "connector.config.upsert", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "mutation": {},
                                    "oauthClient": {"clientId": "c"}})",
     "desktop_connector_config_upsert", Answer::CommandId},
    {"connector_config_import", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "payload": {"p": 1},
                                    "expectedRevision": "", "dryRun": false})",
     "connector.config.import", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "payload": {"p": 1},
                                    "dryRun": false})",
     "desktop_connector_config_import", Answer::CommandId},

    {"connector_package_import_preview", R"({"clientOperationId": " op ", "sourceFileRef": " sfr_1 "})",
     "connector.package.import.preview", R"({"clientOperationId": "op", "sourceFileRef": "sfr_1"})",
     "desktop_connector_package_import_preview", Answer::CommandId},
    {"connector_package_import_commit",
     R"({"clientOperationId": "op", "importPlanId": " p ", "expectedPackageDigest": "sha256:d",
         "consent": {"granted": true}, "credentialOps": null, "replaceInstanceRef": {"kind": "x"},
         "automaticUpdate": false})",
     "connector.package.import.commit",
     R"({"clientOperationId": "op", "importPlanId": "p", "expectedPackageDigest": "sha256:d",
         "consent": {"granted": true}, "replaceInstanceRef": {"kind": "x"}, "automaticUpdate": false})",
     "desktop_connector_package_import_commit", Answer::CommandId},
    {"connector_package_build_preview",
     R"({"clientOperationId": "op", "instanceRef": {"kind": "binding", "bindingId": "b1"},
         "expectedSourceRevision": " rev ", "packageMetadataDraft": {"title": "T"}})",
     "connector.package.build.preview",
     R"({"clientOperationId": "op", "instanceRef": {"kind": "binding", "bindingId": "b1"},
         "expectedSourceRevision": "rev", "packageMetadataDraft": {"title": "T"}})",
     "desktop_connector_package_build_preview", Answer::CommandId},
    {"connector_package_build_commit",
     R"({"clientOperationId": "op", "buildPlanId": "b", "expectedSourceRevision": "rev", "exportFileRef": " efr "})",
     "connector.package.build.commit",
     R"({"clientOperationId": "op", "buildPlanId": "b", "expectedSourceRevision": "rev", "exportFileRef": " efr "})",
     "desktop_connector_package_build_commit", Answer::CommandId},
    {"connector_package_build_commit",
     R"({"clientOperationId": "op", "buildPlanId": "b", "expectedSourceRevision": "rev", "exportFileRef": "   "})",
     "connector.package.build.commit", R"({"clientOperationId": "op", "buildPlanId": "b", "expectedSourceRevision": "rev"})",
     "desktop_connector_package_build_commit", Answer::CommandId},
    {"connector_package_verify", R"({"sourceFileRef": " ", "packageDigest": " sha256:ab "})",
     "connector.package.verify", R"({"packageDigest": "sha256:ab"})", "desktop_connector_package_verify",
     Answer::CommandId},
    {"connector_package_publication_attach",
     R"({"clientOperationId": "op", "instanceRef": {"kind": "readonlySource", "readonlySourceId": "r"},
         "expectedSourceRevision": "rev", "packageDigest": "d", "resourceId": " res ", "releaseRef": "rel",
         "installedVersionNo": 7, "publicationStatus": "published", "replacesUnpublishedResourceId": " old "})",
     "connector.package.publication.attach",
     R"({"clientOperationId": "op", "instanceRef": {"kind": "readonlySource", "readonlySourceId": "r"},
         "expectedSourceRevision": "rev", "packageDigest": "d", "resourceId": "res", "releaseRef": "rel",
         "installedVersionNo": 7, "publicationStatus": "published", "replacesUnpublishedResourceId": "old"})",
     "desktop_connector_package_publication_attach", Answer::CommandId},
};

// The frames the fake read, without the handshake and the identity commit.
std::vector<Json> command_frames(GatewayInvoke const& gateway)
{
    std::vector<Json> frames;
    for (auto& frame : gateway.sent_frames()) {
        if (frame["payload"]["name"] != "config.set")
            frames.push_back(std::move(frame));
    }
    return frames;
}

} // namespace

TEST(McpConnectorCommands, EveryCommandQueuesItsFrameAndAnswersAtOnceOrWithTheReply)
{
    Json run = Json::parse(R"({"commands": {"mcp.config.editable_path": [{"reply": {"ok": true}}]}})");
    run["commands"]["mcp.config.editable_path"][0]["reply"]["data"] = Json::parse(EDITABLE_REPLY);
    GatewayInvoke gateway(run);
    commit_identity(gateway);

    std::vector<Json> answers;
    for (auto const& row : EVERY_MCP_COMMAND)
        answers.push_back(gateway.call(row.command, Json::parse(row.args)));
    ASSERT_TRUE(wait_until([&] { return command_frames(gateway).size() >= std::size(EVERY_MCP_COMMAND); }));
    auto const frames = command_frames(gateway);
    ASSERT_EQ(frames.size(), std::size(EVERY_MCP_COMMAND));

    std::set<std::string> identifiers;
    std::set<std::string> covered;
    for (std::size_t index = 0; index < std::size(EVERY_MCP_COMMAND); ++index) {
        auto const& row = EVERY_MCP_COMMAND[index];
        SCOPED_TRACE(std::string(row.command) + " " + row.args);
        covered.insert(row.command);
        expect_frame(row, frames[index]);
        auto const command_id = frames[index].value("commandId", "");
        EXPECT_TRUE(identifiers.insert(command_id).second) << "identifier used twice: " << command_id;
        switch (row.answer) {
        case Answer::Null:
            EXPECT_EQ(answers[index], (Json{{"id", index + 2}, {"ok", nullptr}}));
            break;
        case Answer::CommandId:
            EXPECT_EQ(answers[index], (Json{{"id", index + 2}, {"ok", command_id}}));
            break;
        case Answer::Reply:
            EXPECT_EQ(answers[index], (Json{{"id", index + 2}, {"ok", Json::parse(EDITABLE_REPLY)}}));
            continue; // its waiter takes the reply: the page gets it as the answer, not as an event
        }
        auto const event = gateway.event_about("gateway:frame", command_id);
        ASSERT_TRUE(event) << "the Gateway's reply did not reach the page";
        EXPECT_EQ((*event)["payload"]["frame"]["type"], "result");
    }
    EXPECT_EQ(covered.size(), 34u) << "every MCP, connector and connector package command";
}

// Refusals: the first failing check's text, nothing sent. Shell argument errors (`argument` set) come before the
// body and spend no identifier; nor does a blank editable-configuration name. Every other refusal spends one.
TEST(McpConnectorCommands, RefusalsSendNothingAndSpendAnIdentifierOnlyOnceTheBodyRan)
{
    struct Refusal {
        char const* command;
        char const* args;
        char const* error;
        bool spends_identifier = true;
        bool argument = false;
    };
    std::string const attach = R"("clientOperationId": "op", "instanceRef": {"kind": "binding", "bindingId": "b"},
        "expectedSourceRevision": "rev", "packageDigest": "d", "resourceId": "res", "releaseRef": "rel")";
    std::string const attach_published = "{" + attach + R"(, "publicationStatus": "published")";
    std::string const rows_attach[] = {
        attach_published + R"(, "installedVersionNo": 0})",
        "{" + attach + R"(, "publicationStatus": "Pending"})",
        "{" + attach + R"(, "publicationStatus": " pending"})",
        attach_published + R"(, "replacesUnpublishedResourceId": ""})",
        attach_published + R"(, "installedVersionNo": -1})",
    };
    std::string const instance = R"("adapterKind": "mcp", "adapterSchemaVersion": 1)";
    std::string const rows_instance[] = {
        R"({"instanceRef": {"kind": "binding", "bindingId": ""}, "adapterKind": " ", "adapterSchemaVersion": 1})",
        R"({"instanceRef": {"kind": "readonlySource"}, )" + instance + "}",
        R"({"instanceRef": [], )" + instance + "}",
        R"({"instanceRef": {"kind": "Binding", "bindingId": "b"}, "adapterKind": " ", "adapterSchemaVersion": 1,
            "decision": "Allow"})",
        R"({"instanceRef": {"kind": "binding", "bindingId": "b"}, )" + instance + R"(, "decision": "allow",
            "scope": ""})",
        R"({"instanceRef": {"kind": "binding", "bindingId": "b"}, "adapterKind": "mcp", "adapterSchemaVersion": -1})",
        R"({"instanceRef": {"kind": "binding", "bindingId": "b"}, "enabled": true, "adapterKind": "mcp",
            "adapterSchemaVersion": 1.5})",
    };
    Refusal const rows[] = {
        {"mcp_approve", R"({"name": "s", "scope": "Always"})", "Invalid MCP approval scope: Always"},
        {"mcp_add", R"({"name": " ", "config": null})", "mcp.add name must be a non-empty string"},
        {"mcp_add", R"({"name": "a", "config": null})", "mcp.add config must be an object"},
        {"mcp_config_upsert", R"({"name": "a", "config": {}, "oauthClient": "x"})",
         "mcp.config.upsert oauthClient must be an object"},
        {"mcp_config_upsert", R"({"name": "a", "config": []})", "mcp.config.upsert config must be an object"},
        {"mcp_dry_run", R"({"config": "x", "requestId": " "})", "mcp.dry_run config must be an object"},
        {"mcp_test_config", R"({"config": []})", "mcp.test_config config must be an object"},
        {"mcp_which", R"({"command": "\t"})", "mcp.which command must be a non-empty string"},
        {"mcp_deny", R"({"name": ""})", "mcp.approval.respond name must be a non-empty string"},
        {"mcp_get_stderr", R"({"name": "\u3000"})", "mcp.stderr name must be a non-empty string"},
        {"mcp_remove", R"({"name": " "})", "mcp.remove name must be a non-empty string"},
        {"mcp_set_enabled", R"({"name": "a"})", "enabled", false, true},
        {"mcp_get_editable_config", R"({"name": "  "})", "MCP server name is required.", false},
        {"mcp_get_editable_config", R"({})", "name", false, true},
        {"connector_status", R"({"instanceRef": {"kind": "Binding", "bindingId": "b"}})",
         "connector.status instanceRef kind is not supported"},
        {"connector_status", R"({"instanceRef": {"kind": "binding", "bindingId": ""}})",
         "connector.status bindingId must be a non-empty string"},
        {"connector_detect", rows_instance[0].c_str(), "connector.detect adapterKind must be a non-empty string"},
        {"connector_remove", rows_instance[1].c_str(), "connector.remove readonlySourceId must be a non-empty string"},
        {"connector_reconnect", rows_instance[2].c_str(), "connector.reconnect instanceRef must be an object"},
        {"connector_approval_respond", rows_instance[3].c_str(),
         "connector.approval.respond decision must be allow or deny"},
        {"connector_approval_respond", rows_instance[4].c_str(),
         "connector.approval.respond scope must be once or always"},
        {"connector_detect", rows_instance[5].c_str(), "adapterSchemaVersion", false, true},
        {"connector_set_enabled", rows_instance[6].c_str(), "adapterSchemaVersion", false, true},
        {"connector_list", R"({"adapterSchemaVersion": 1})",
         "connector.list adapterKind and adapterSchemaVersion must be provided together"},
        {"connector_config_import", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "payload": null})",
         "connector.config.import payload must be an object"},
        {"connector_config_upsert", R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "mutation": []})",
         "connector.config.upsert mutation must be an object"},
        {"connector_config_upsert",
         R"({"adapterKind": "mcp", "adapterSchemaVersion": 1, "mutation": {}, "oauthClient": "s"})",
         "connector.config.upsert oauthClient must be an object"},
        {"connector_package_verify", R"({"sourceFileRef": "a", "packageDigest": "b"})",
         "connector.package.verify requires exactly one of sourceFileRef or packageDigest"},
        {"connector_package_verify", R"({})",
         "connector.package.verify requires exactly one of sourceFileRef or packageDigest"},
        {"connector_package_verify", R"({"packageDigest": "  "})",
         "connector.package.verify requires exactly one of sourceFileRef or packageDigest"},
        {"connector_package_publication_attach", rows_attach[0].c_str(), "Invalid connector installed version number"},
        {"connector_package_publication_attach", rows_attach[1].c_str(), "Invalid connector publication status"},
        {"connector_package_publication_attach", rows_attach[2].c_str(), "Invalid connector publication status"},
        {"connector_package_publication_attach", rows_attach[3].c_str(),
         "connector.package.publication.attach replacesUnpublishedResourceId must be a non-empty string"},
        {"connector_package_publication_attach", rows_attach[4].c_str(), "installedVersionNo", false, true},
        {"connector_package_import_commit",
         R"({"clientOperationId": "op", "importPlanId": "p", "expectedPackageDigest": "d", "consent": null})",
         "connector.package.import.commit consent must be an object"},
        {"connector_package_import_commit",
         R"({"clientOperationId": "op", "importPlanId": "p", "expectedPackageDigest": "d", "consent": {},
             "credentialOps": []})",
         "connector.package.import.commit credentialOps must be an object"},
        {"connector_package_import_commit", R"({"clientOperationId": "op", "importPlanId": "p",
                                                "expectedPackageDigest": "d"})",
         "consent", false, true},
        {"connector_package_build_preview",
         R"({"clientOperationId": "op", "instanceRef": {"kind": "binding", "bindingId": "b"},
             "expectedSourceRevision": "r", "packageMetadataDraft": "x"})",
         "connector.package.build.preview packageMetadataDraft must be an object"},
        {"connector_package_build_preview",
         R"({"clientOperationId": "op", "instanceRef": {"kind": "Binding"}, "expectedSourceRevision": "r"})",
         "connector.package.build.preview instanceRef kind is not supported"},
        {"connector_package_build_commit",
         R"({"clientOperationId": "op", "buildPlanId": " ", "expectedSourceRevision": "r"})",
         "connector.package.build.commit buildPlanId must be a non-empty string"},
        {"connector_package_import_preview", R"({"clientOperationId": " ", "sourceFileRef": "s"})",
         "connector.package.import.preview clientOperationId must be a non-empty string"},
    };

    GatewayInvoke gateway(Json::object());
    Json const before = gateway.call("mcp_list");
    std::uint64_t spent = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + row.args);
        auto const answer = gateway.call(row.command, Json::parse(row.args));
        ASSERT_TRUE(answer.contains("error")) << answer;
        auto const text = answer["error"].get<std::string>();
        if (row.argument) {
            EXPECT_NE(text.find(row.error), std::string::npos) << text;
            EXPECT_NE(text.find(row.command), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, row.error);
        }
        spent += row.spends_identifier ? 1 : 0;
    }
    EXPECT_EQ(before["ok"], nullptr);
    EXPECT_EQ(gateway.call("mcp_list")["ok"], nullptr);
    ASSERT_TRUE(wait_until([&] { return command_frames(gateway).size() >= 2; }));
    auto const frames = command_frames(gateway);
    ASSERT_EQ(frames.size(), 2u) << "a refused call sent its frame";
    EXPECT_EQ(sequence_of(frames[1]) - sequence_of(frames[0]), spent + 1)
        << "one sequence number for every refusal that reached the body";
}

TEST(McpConnectorCommands, WithoutAGatewayEveryShapeAnswersTheDispatchText)
{
    std::pair<char const*, char const*> const calls[] = {
        {"mcp_list", R"({})"},
        {"mcp_config_upsert", R"({"name": "a", "config": {}})"},
        {"mcp_get_editable_config", R"({"name": "a"})"},
        {"connector_remove", R"({"instanceRef": {"kind": "binding", "bindingId": "b"}, "adapterKind": "mcp",
                                 "adapterSchemaVersion": 1})"},
        {"connector_package_verify", R"({"packageDigest": "d"})"},
    };
    GatewayInvoke gateway(Json::object(), GatewayMode::Disabled);
    for (auto const& [command, args] : calls) {
        SCOPED_TRACE(command);
        EXPECT_EQ(gateway.call(command, Json::parse(args)).value("error", ""),
                  "local Gateway command channel is not ready");
    }
}

// One call of the editable-configuration query in a HOME sandbox whose identity "u1" of "c1" is committed: the
// OAuth settings file as it is at the call (null: none), the fake's reply actions, and the answer line expected.
TEST(McpConnectorCommands, EditableConfigurationAddsTheIdentitysOAuthClientSummary)
{
    struct Call {
        char const* name;
        char const* oauth_settings;
        char const* actions;
        char const* expected;
        void (*plant)(fs::path const& at) = nullptr; // in place of the settings' text: no file but something else
    };
    constexpr char const* SETTINGS =
        R"({"srv": {"requestedScope": "a b a", "clientInformation": {"client_id": " cid ", "client_secret": "S"}}})";
    constexpr char const* SUMMARY =
        R"({"clientId": "cid", "hasClientSecret": true, "scope": ["a", "b"], "tokenEndpointAuthMethod": "client_secret_post"})";
    std::string const with_summary = std::string(R"({"ok": {"revision": 2, "config": {}, "oauthClient": )") +
                                     SUMMARY + "}}";
    Call const calls[] = {
        {"summary replaces the Gateway's member", SETTINGS,
         R"([{"reply": {"ok": true, "data": {"revision": 2, "config": {}, "oauthClient": "from the Gateway"}}}])",
         with_summary.c_str()},
        {"settings that do not parse", "{", R"([{"reply": {"ok": true, "data": {"revision": 2}}}])",
         R"({"error": "Current OAuth client settings are not valid JSON."})"},
        {"no settings file", nullptr, R"([{"reply": {"ok": true, "data": {"revision": 2, "oauthClient": 1}}}])",
         R"({"ok": {"revision": 2, "oauthClient": 1}})"},
        {"no entry for the server", R"({"other": {"requestedScope": "a", "clientInformation": {"client_id": "c"}}})",
         R"([{"reply": {"ok": true, "data": {"revision": 2}}}])", R"({"ok": {"revision": 2}})"},
        {"a reply without data", SETTINGS, R"([{"reply": {"ok": true}}])", R"({"ok": null})"},
        {"a reply that is no object", SETTINGS, R"([{"reply": {"ok": true, "data": [1]}}])", R"({"ok": [1]})"},
        {"the Gateway's error", SETTINGS, R"([{"replyError": {"code": "mcp.unknown", "message": "no such server"}}])",
         R"({"error": "no such server"})"},
        {"the Gateway's error without a message", SETTINGS, R"([{"replyError": {"code": "x"}}])",
         R"({"error": "Gateway MCP editable config command failed"})"},
        // Neither may hold the command: a FIFO would block its open, /dev/zero would be read without end.
        {"a FIFO in place of the settings", nullptr, R"([{"reply": {"ok": true, "data": {"revision": 2}}}])",
         R"({"error": "Unable to read the current OAuth client settings."})",
         [](fs::path const& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to /dev/zero in place of the settings", nullptr, R"([{"reply": {"ok": true, "data": {"revision": 2}}}])",
         R"({"error": "Unable to read the current OAuth client settings."})",
         [](fs::path const& at) { fs::create_symlink("/dev/zero", at); }},
    };
    Json each = Json::array();
    for (auto const& call : calls)
        each.push_back(Json::parse(call.actions));
    GatewayInvoke gateway(Json{{"commands", {{"mcp.config.editable_path", {{"each", each}}}}}});
    commit_identity(gateway);

    for (std::size_t index = 0; index < std::size(calls); ++index) {
        auto const& call = calls[index];
        SCOPED_TRACE(call.name);
        plant_oauth_settings(gateway.home(), call.oauth_settings);
        if (call.plant)
            call.plant(identity_mcp_folder(gateway.home()) / "mcp-oauth.json");
        Json answer = gateway.call("mcp_get_editable_config", {{"name", " srv "}});
        answer.erase("id");
        EXPECT_EQ(answer, Json::parse(call.expected));
        auto const frames = gateway.sent_frames("mcp.config.editable_path");
        ASSERT_EQ(frames.size(), index + 1);
        EXPECT_EQ(frames[index]["payload"]["params"], Json::parse(R"({"name": "srv"})"));
        EXPECT_TRUE(frames[index].value("commandId", "").starts_with("cmd_desktop_mcp_editable_"));
    }
    // The FIFO and the endless device held nothing: the program still answers and ends when its input does.
    EXPECT_EQ(gateway.call("ping", Json::object()).value("ok", ""), "pong");
    gateway.finish();
}

TEST(McpConnectorCommands, EditableConfigurationNeedsAnIdentityAndTimesOutAfterFifteenSeconds)
{
    GatewayInvoke gateway(Json::parse(R"({"commands": {"mcp.config.editable_path": {"each": [
        [{"reply": {"ok": true, "data": {"revision": 1}}}], [{"silent": true}]]}}})"),
                          GatewayMode::Running, test_support::scaled_wait_env());
    EXPECT_EQ(gateway.call("mcp_get_editable_config", {{"name", "srv"}}).value("error", ""),
              "Current identity is not ready for MCP configuration editing.");

    commit_identity(gateway);
    auto const began = std::chrono::steady_clock::now();
    EXPECT_EQ(gateway.call("mcp_get_editable_config", {{"name", "srv"}}).value("error", ""),
              "timed out waiting for MCP editable configuration");
    EXPECT_GE(std::chrono::steady_clock::now() - began, test_support::scaled(15s));
}

// Client secrets given to the commands, or kept in the identity's OAuth settings, reach the Gateway inside the
// queued frame and nowhere else: not in an answer, an error text, an event or a log record.
TEST(McpConnectorCommands, SecretsTravelOnlyInsideTheQueuedFrame)
{
    constexpr char const* MARKER = "marker-secret-6d1f0c";
    Json const secret = {{"client_secret", MARKER}, {"token", MARKER}};
    std::pair<char const*, Json> const calls[] = {
        {"mcp_add", {{"name", "srv"}, {"config", secret}}},
        {"mcp_add", {{"name", " "}, {"config", secret}}},
        {"mcp_add", {{"name", "srv"}, {"config", MARKER}}},
        {"mcp_config_upsert", {{"name", "srv"}, {"config", secret}, {"oauthClient", secret}}},
        {"mcp_config_upsert", {{"name", "srv"}, {"config", secret}, {"oauthClient", MARKER}}},
        {"mcp_test_config", {{"config", secret}}},
        {"mcp_dry_run", {{"config", MARKER}}},
        {"connector_config_upsert",
         {{"adapterKind", "mcp"}, {"adapterSchemaVersion", 1}, {"mutation", secret}, {"oauthClient", secret}}},
        {"connector_config_upsert",
         {{"adapterKind", " "}, {"adapterSchemaVersion", 1}, {"mutation", secret}, {"oauthClient", MARKER}}},
        {"connector_config_import", {{"adapterKind", "mcp"}, {"adapterSchemaVersion", 1}, {"payload", secret}}},
        {"connector_config_import", {{"adapterKind", "mcp"}, {"adapterSchemaVersion", 1}, {"payload", MARKER}}},
        {"connector_package_import_commit",
         {{"clientOperationId", "op"}, {"importPlanId", "p"}, {"expectedPackageDigest", "d"}, {"consent", secret},
          {"credentialOps", MARKER}}},
        {"mcp_get_editable_config", {{"name", "srv"}}},
    };
    GatewayInvoke gateway(
        Json::parse(R"({"commands": {"mcp.config.editable_path": [{"reply": {"ok": true, "data": {"revision": 1}}}]}})"));
    commit_identity(gateway);
    plant_oauth_settings(gateway.home(), (std::string(R"({"srv": {"requestedScope": "s", "clientInformation":
        {"client_id": "c", "client_secret": ")") + MARKER + R"("}}})").c_str());
    Json editable;
    for (auto const& [command, args] : calls)
        editable = gateway.call(command, args);
    EXPECT_EQ(editable["ok"]["oauthClient"]["hasClientSecret"], true) << editable;
    ASSERT_TRUE(wait_until([&] { return command_frames(gateway).size() >= 6; }));
    gateway.finish();

    std::size_t framed = 0;
    for (auto const& frame : command_frames(gateway))
        framed += frame.dump().find(MARKER) != std::string::npos ? 1 : 0;
    EXPECT_EQ(framed, 5u) << "the accepted calls carry their secrets to the Gateway";
    for (auto const& line : gateway.lines())
        EXPECT_EQ(line.dump().find(MARKER), std::string::npos) << line;
    auto const logs =
        test_support::read_log_records(gateway.home() / std::string(logging::app_data_dir_name()) / "logs");
    EXPECT_FALSE(logs.records.empty()) << "nothing was logged, so nothing was checked";
    EXPECT_EQ(logs.text.find(MARKER), std::string::npos);
}
