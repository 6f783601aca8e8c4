// The identity hand-over and the identity paths in one real process, through kelvo-identity-probe.
#include "support/json_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson request(std::string const& op, OrderedJson args = OrderedJson::object())
{
    return OrderedJson { { "op", op }, { "args", std::move(args) } };
}

OrderedJson identity(std::uint64_t revision, std::string const& phase)
{
    return OrderedJson { { "cloudIdentityRevision", revision }, { "cloudAuthPhase", phase },
        { "cloudExternalUserId", "u1" }, { "cloudCompanyId", "Team 7" } };
}

OrderedJson ok(OrderedJson value) { return OrderedJson { { "ok", std::move(value) } }; }
OrderedJson error(std::string const& text) { return OrderedJson { { "error", text } }; }

TEST(IdentityProbe, HandsOverTheIdentityAndDerivesItsFolders)
{
    std::string const enterprise = "/h/.kelvo-enterprise";
    std::string const personal = "/h/.kelvo";
    std::string const not_ready_mcp = "Current identity is not ready for MCP configuration editing.";
    struct Row {
        OrderedJson request;
        OrderedJson answer;
    };
    std::vector<Row> const rows = {
        { request("current_template_maintenance_identity"), error(not_ready_mcp) },
        { request("parse_cloud_identity_snapshot", identity(5, " authenticated ")),
            ok({ { "cloudAuthPhase", "authenticated" }, { "cloudCompanyId", "Team 7" },
                { "cloudExternalUserId", "u1" }, { "cloudIdentityRevision", 5 } }) },
        { request("begin_cloud_identity_transition", { { "cloudIdentityRevision", 0 } }),
            error("cloudIdentityRevision must be a positive integer") },
        { request("begin_cloud_identity_transition", identity(5, " authenticated ")), ok(nullptr) },
        { request("current_user_template_root", { { "home", enterprise } }), error(not_ready_mcp) },
        { request("confirm_cloud_identity_transition", identity(5, "authenticated")), ok(nullptr) },
        { request("current_cloud_identity_snapshot"), ok({ 5, "u1", "Team 7" }) },
        { request("current_template_maintenance_identity"), ok({ 5, "u1", "Team 7" }) },
        { request("current_user_template_root", { { "home", enterprise } }),
            ok("/h/.kelvo-enterprise/companies/Team%207/users/u1/data/v1/templates") },
        { request("current_user_mcp_config_path", { { "home", enterprise } }),
            ok("/h/.kelvo-enterprise/companies/Team%207/users/u1/mcp/mcp.json") },
        { request("current_user_template_root", { { "home", personal } }), ok("/h/.kelvo/users/u1/data/v1/templates") },
        { request("current_user_mcp_config_path", { { "home", personal } }), ok("/h/.kelvo/users/u1/mcp/mcp.json") },
        { request("begin_cloud_identity_transition", identity(5, "Authenticated")),
            error("cloud identity transition is stale") },
        { request("begin_cloud_identity_transition", identity(6, "Authenticated")), ok(nullptr) },
        { request("confirm_cloud_identity_transition", identity(6, "Authenticated")), ok(nullptr) },
        { request("current_user_template_root", { { "home", enterprise } }),
            error("Current identity is not ready for template editing.") },
        { request("current_user_mcp_config_path", { { "home", enterprise } }), error(not_ready_mcp) },
        { request("current_template_maintenance_identity"),
            error("Current identity is not ready for template maintenance.") },
        { request("current_cloud_identity_snapshot"), ok({ 6, "u1", "Team 7" }) },
    };
    std::vector<OrderedJson> requests;
    for (auto const& row : rows)
        requests.push_back(row.request);
    auto const answers = test_support::run_json_lines("tools/kelvo-identity-probe", requests);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].request.dump());
        EXPECT_EQ(answers[i], rows[i].answer);
    }
}

TEST(IdentityProbe, EncodesIdentitySegments)
{
    struct Row {
        std::string identifier;
        OrderedJson answer;
    };
    std::vector<Row> const rows = {
        { "a.b", ok("a.b") },
        { ".", ok("%2E") },
        { "..", ok("%2E%2E") },
        { "...", ok("%2E%2E%2E") },
        { " x ", ok("x") },
        { "x/y", ok("x%2Fy") },
        { "~user_1(test)!", ok("~user_1(test)!") },
        { "\xC3\xA4", ok("%C3%A4") },
        { "a b", ok("a%20b") },
        { "50%", ok("50%25") },
        { "a\\b:c", ok("a%5Cb%3Ac") },
        { "\t \n", error("Current identity is not ready for MCP configuration editing.") },
    };
    std::vector<OrderedJson> requests;
    for (auto const& row : rows)
        requests.push_back(request("encode_identity_segment", { { "text", row.identifier } }));
    auto const answers = test_support::run_json_lines("tools/kelvo-identity-probe", requests);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].identifier);
        EXPECT_EQ(answers[i], rows[i].answer);
    }
}

TEST(IdentityProbe, AnswersBadLinesWithErrors)
{
    auto const run = test_support::run_program({ test_support::build_path("tools/kelvo-identity-probe") },
        { .input = "not json\n{\"op\":1}\n{\"op\":\"nope\"}\n{\"op\":\"encode_identity_segment\",\"args\":{}}\n" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto const lines = test_support::lines_of(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], R"({"error":"request line must be a JSON object"})");
    EXPECT_EQ(lines[1], R"({"error":"request line needs a text \"op\""})");
    EXPECT_EQ(lines[2], R"({"error":"unknown op nope"})");
    EXPECT_EQ(lines[3], R"({"error":"args.text is missing"})");
}

} // namespace
