/*
 * Checks the frames for MCP server commands, from plain name-only ones to those that carry a
 * configuration, an approval or a trace identifier. Successful rows go through expect_frames,
 * which also requires that no trace identifier is present; refused rows go through
 * expect_refusals. Across these builders, names are required and trimmed, configurations must be
 * JSON objects and are passed on unchanged, and optional texts disappear when blank. The one frame
 * with a trace identifier has a test of its own.
 */
#include "gateway/client/mcp_frames.h"

#include "frame_expectations.h"

#include <gtest/gtest.h>

namespace {

using namespace gateway_client;
using frame_expectations::COMMAND_ID;
using frame_expectations::expect_frames;
using frame_expectations::expect_refusals;
using frame_expectations::ok;
using std::nullopt;

// Shared by the add and dry-run rows; at namespace scope it can be used by lambdas without a
// capture. The null inside env matters: it must reach the frame, so a builder that cleaned nulls
// out of the configuration would fail. Parsing happens before any test starts, so malformed text
// here would end the whole program instead of failing one test.
Json const SERVER_CONFIG = Json::parse(R"({"command":"npx","args":["-y","srv"],"env":{"A":null}})");

TEST(McpFrames, AddIsWrittenAsOneCompactLineWithSortedKeys)
{
    // The configuration is given with its keys out of order at both levels, z before a and y
    // before b. The dumped text must have them sorted at both, so nested objects follow the same
    // rule as the envelope.
    auto const frame = build_mcp_add_frame(" files ", Json::parse(R"({"z":1,"a":{"y":2,"b":3}})"), COMMAND_ID);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->dump(),
              R"({"commandId":"cmd_test_42","id":"frame_cmd_test_42","payload":{"id":"cmd_test_42","name":"mcp.add",)"
              R"("params":{"config":{"a":{"b":3,"y":2},"z":1},"name":"files"},"protocolVersion":"1"},)"
              R"("protocolVersion":"1","type":"command"})");
}

// Several commands differ only in their name, so they share one builder that takes the command
// name and the error label as separate arguments. Only the command name can be seen in these
// successful frames; the label matters in the refusal rows further down. The list command takes no
// input and cannot fail, hence its ok() wrapper.
TEST(McpFrames, NameOnlyFramesAndTheSharedNameBuilder)
{
    expect_frames({
        { "list", [] { return ok(build_mcp_list_frame(COMMAND_ID)); }, "mcp.list", "{}" },
        { "remove", [] { return build_mcp_name_frame("mcp.remove", "mcp.remove name", " srv ", COMMAND_ID); },
          "mcp.remove", R"({"name":"srv"})" },
        { "oauth start",
          [] { return build_mcp_name_frame("mcp.oauth.start", "mcp.oauth.start name", "\tsrv", COMMAND_ID); },
          "mcp.oauth.start", R"({"name":"srv"})" },
        { "oauth cancel",
          [] { return build_mcp_name_frame("mcp.oauth.cancel", "mcp.oauth.cancel name", "srv\n", COMMAND_ID); },
          "mcp.oauth.cancel", R"({"name":"srv"})" },
        { "editable path", [] { return build_mcp_editable_config_frame(" srv", COMMAND_ID); },
          "mcp.config.editable_path", R"({"name":"srv"})" },
        { "shared builder with the caller's name",
          [] { return build_mcp_name_frame("mcp.reconnect", "mcp.reconnect name", "\u2003srv", COMMAND_ID); },
          "mcp.reconnect", R"({"name":"srv"})" },
    });
}

// An empty object is a valid configuration and is written as {}, because the rule concerns the
// JSON type and not the content. The same holds for the OAuth client, which differs in being
// optional: absent leaves the key out, while an empty object is still written.
TEST(McpFrames, ConfigurationFrames)
{
    expect_frames({
        { "add: config passed on member for member",
          [] { return build_mcp_add_frame("srv", SERVER_CONFIG, COMMAND_ID); }, "mcp.add",
          R"({"config":{"args":["-y","srv"],"command":"npx","env":{"A":null}},"name":"srv"})" },
        { "add: empty config", [] { return build_mcp_add_frame("srv", Json::object(), COMMAND_ID); }, "mcp.add",
          R"({"config":{},"name":"srv"})" },
        { "dry run: empty config, blank request id left out",
          [] { return build_mcp_dry_run_frame("  ", Json::object(), COMMAND_ID); }, "mcp.dry_run",
          R"({"config":{}})" },
        { "dry run: request id trimmed", [] { return build_mcp_dry_run_frame(" r1 ", SERVER_CONFIG, COMMAND_ID); },
          "mcp.dry_run", R"({"config":{"args":["-y","srv"],"command":"npx","env":{"A":null}},"requestId":"r1"})" },
        { "test config: empty config", [] { return build_mcp_test_config_frame(Json::object(), COMMAND_ID); },
          "mcp.test_config", R"({"config":{}})" },
        { "upsert: no oauth client",
          [] { return build_mcp_config_upsert_frame(" srv ", Json::parse(R"({"url":"u"})"), nullopt, COMMAND_ID); },
          "mcp.config.upsert", R"({"config":{"url":"u"},"name":"srv"})" },
        { "upsert: empty oauth client written",
          [] { return build_mcp_config_upsert_frame("srv", Json::object(), Json::object(), COMMAND_ID); },
          "mcp.config.upsert", R"({"config":{},"name":"srv","oauthClient":{}})" },
        { "upsert: oauth client unchanged",
          [] {
              // The client identifier keeps its spaces, since trimming applies to the builder's
              // own text arguments and not to members inside a passed object.
              return build_mcp_config_upsert_frame("srv", Json::object(), Json::parse(R"({"clientId":" c "})"),
                                                   COMMAND_ID);
          },
          "mcp.config.upsert", R"({"config":{},"name":"srv","oauthClient":{"clientId":" c "}})" },
    });
}

// Approval decisions and scopes are trimmed before they are compared with the accepted words, and
// the trimmed word is what gets written: "  allow\t" becomes "allow". A blank scope means no scope
// and is not an error. The enabled flag is written in both states, so false stays visible to the
// receiver. A blank trace identifier must leave no traceId key on the frame or its payload, which
// the shared envelope check confirms.
TEST(McpFrames, LookupApprovalAndEnableFrames)
{
    expect_frames({
        { "which: padded command trimmed, no request id",
          [] { return build_mcp_which_frame("  uvx  ", nullopt, COMMAND_ID); }, "mcp.which",
          R"({"command":"uvx"})" },
        { "which: request id trimmed", [] { return build_mcp_which_frame("node", " q ", COMMAND_ID); }, "mcp.which",
          R"({"command":"node","requestId":"q"})" },
        { "stderr: blank request id left out", [] { return build_mcp_stderr_frame(" srv ", "", COMMAND_ID); },
          "mcp.stderr", R"({"name":"srv"})" },
        { "stderr: request id", [] { return build_mcp_stderr_frame("srv", "r", COMMAND_ID); }, "mcp.stderr",
          R"({"name":"srv","requestId":"r"})" },
        { "set enabled: no trace identifier",
          [] { return build_mcp_set_enabled_frame(" srv ", false, nullopt, COMMAND_ID); }, "mcp.set_enabled",
          R"({"enabled":false,"name":"srv"})" },
        { "set enabled: blank trace identifier counts as none",
          [] { return build_mcp_set_enabled_frame("srv", true, "   ", COMMAND_ID); }, "mcp.set_enabled",
          R"({"enabled":true,"name":"srv"})" },
        { "approval: padded allow written as the word",
          [] { return build_mcp_approval_respond_frame("srv", "  allow\t", nullopt, COMMAND_ID); },
          "mcp.approval.respond", R"({"decision":"allow","name":"srv"})" },
        { "approval: deny with scope always",
          [] { return build_mcp_approval_respond_frame(" srv", "deny", " always ", COMMAND_ID); },
          "mcp.approval.respond", R"({"decision":"deny","name":"srv","scope":"always"})" },
        { "approval: scope once", [] { return build_mcp_approval_respond_frame("srv", "allow", "once", COMMAND_ID); },
          "mcp.approval.respond", R"({"decision":"allow","name":"srv","scope":"once"})" },
        { "approval: blank scope left out",
          [] { return build_mcp_approval_respond_frame("srv", "allow", "  ", COMMAND_ID); }, "mcp.approval.respond",
          R"({"decision":"allow","name":"srv"})" },
    });
}

// This case cannot be a table row, because the shared envelope check fails on any frame with a
// traceId. The identifier belongs to the envelope: it is written on the frame and on the payload,
// and the params must stay free of it.
TEST(McpFrames, SetEnabledForwardsTheCallersTraceIdentifierTrimmed)
{
    auto const frame = build_mcp_set_enabled_frame("srv", true, "  trace-7 ", COMMAND_ID);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->at("traceId"), "trace-7");
    EXPECT_EQ(frame->at("payload").at("traceId"), "trace-7");
    // Comparing the whole params object, not single keys, would reveal a trace identifier that had
    // slipped in there.
    EXPECT_EQ(frame->at("payload").at("params"), Json::parse(R"({"enabled":true,"name":"srv"})"));
}

// Rows that break more than one rule fix the order of the checks: name, then configuration, then
// OAuth client for an upsert, and name, then decision, then scope for an approval. A blank
// decision is refused as an invalid word, so its message ends right after the colon and space,
// unlike the "must be a non-empty string" text used for names. Decision and scope words are
// case-sensitive, as "Allow" and "Once" show.
TEST(McpFrames, EveryRefusal)
{
    // Json() is a JSON null and not an absent value. For the optional OAuth client this makes a
    // difference: nullopt is accepted and leaves the key out, but a null is present with the wrong
    // type and is refused. A string such as "{}" is refused as well, since text that looks like an
    // object is not parsed.
    expect_refusals({
        { "add: blank name wins over a bad config", [] { return build_mcp_add_frame(" ", Json(3), COMMAND_ID); },
          "mcp.add name must be a non-empty string" },
        { "add: null config", [] { return build_mcp_add_frame("srv", Json(), COMMAND_ID); },
          "mcp.add config must be an object" },
        { "add: array config", [] { return build_mcp_add_frame("srv", Json::array(), COMMAND_ID); },
          "mcp.add config must be an object" },
        { "add: string config", [] { return build_mcp_add_frame("srv", Json("{}"), COMMAND_ID); },
          "mcp.add config must be an object" },
        { "remove", [] { return build_mcp_name_frame("mcp.remove", "mcp.remove name", nullopt, COMMAND_ID); },
          "mcp.remove name must be a non-empty string" },
        { "reconnect", [] { return build_mcp_name_frame("mcp.reconnect", "mcp.reconnect name", "", COMMAND_ID); },
          "mcp.reconnect name must be a non-empty string" },
        { "oauth start",
          [] { return build_mcp_name_frame("mcp.oauth.start", "mcp.oauth.start name", " \u00a0", COMMAND_ID); },
          "mcp.oauth.start name must be a non-empty string" },
        { "oauth cancel",
          [] { return build_mcp_name_frame("mcp.oauth.cancel", "mcp.oauth.cancel name", "\r\n", COMMAND_ID); },
          "mcp.oauth.cancel name must be a non-empty string" },
        { "editable path", [] { return build_mcp_editable_config_frame(nullopt, COMMAND_ID); },
          "mcp.config.editable_path name must be a non-empty string" },
        { "shared builder: the caller's label",
          [] { return build_mcp_name_frame("mcp.remove", "some label", " ", COMMAND_ID); },
          "some label must be a non-empty string" },
        { "which", [] { return build_mcp_which_frame("   ", "r", COMMAND_ID); },
          "mcp.which command must be a non-empty string" },
        { "stderr", [] { return build_mcp_stderr_frame(nullopt, "r", COMMAND_ID); },
          "mcp.stderr name must be a non-empty string" },
        { "dry run", [] { return build_mcp_dry_run_frame("r", Json::array(), COMMAND_ID); },
          "mcp.dry_run config must be an object" },
        { "test config", [] { return build_mcp_test_config_frame(Json(true), COMMAND_ID); },
          "mcp.test_config config must be an object" },
        { "set enabled", [] { return build_mcp_set_enabled_frame(" ", true, "t", COMMAND_ID); },
          "mcp.set_enabled name must be a non-empty string" },
        { "upsert: name", [] { return build_mcp_config_upsert_frame("", Json::object(), nullopt, COMMAND_ID); },
          "mcp.config.upsert name must be a non-empty string" },
        { "upsert: config before oauth client",
          [] { return build_mcp_config_upsert_frame("srv", Json(), Json(1), COMMAND_ID); },
          "mcp.config.upsert config must be an object" },
        { "upsert: string oauth client",
          [] { return build_mcp_config_upsert_frame("srv", Json::object(), Json("c"), COMMAND_ID); },
          "mcp.config.upsert oauthClient must be an object" },
        { "upsert: numeric oauth client",
          [] { return build_mcp_config_upsert_frame("srv", Json::object(), Json(5), COMMAND_ID); },
          "mcp.config.upsert oauthClient must be an object" },
        { "upsert: null oauth client",
          [] { return build_mcp_config_upsert_frame("srv", Json::object(), Json(), COMMAND_ID); },
          "mcp.config.upsert oauthClient must be an object" },
        { "approval: name first",
          [] { return build_mcp_approval_respond_frame(nullopt, "maybe", "never", COMMAND_ID); },
          "mcp.approval.respond name must be a non-empty string" },
        { "approval: capitalised decision",
          [] { return build_mcp_approval_respond_frame("srv", "Allow", nullopt, COMMAND_ID); },
          "Invalid MCP approval decision: Allow" },
        { "approval: decision reported trimmed, before a bad scope",
          [] { return build_mcp_approval_respond_frame("srv", "  yes ", "forever", COMMAND_ID); },
          "Invalid MCP approval decision: yes" },
        { "approval: blank decision", [] { return build_mcp_approval_respond_frame("srv", "  ", nullopt, COMMAND_ID); },
          "Invalid MCP approval decision: " },
        { "approval: other scope word reported trimmed",
          [] { return build_mcp_approval_respond_frame("srv", "allow", " session ", COMMAND_ID); },
          "Invalid MCP approval scope: session" },
        { "approval: capitalised scope",
          [] { return build_mcp_approval_respond_frame("srv", "deny", "Once", COMMAND_ID); },
          "Invalid MCP approval scope: Once" },
    });
}

} // namespace
