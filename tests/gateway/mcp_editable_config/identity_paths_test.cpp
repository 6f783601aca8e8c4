// The per-identity folders for each edition, phase and identifier, and the order their checks fail in.
#include "gateway/mcp_editable_config/identity_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mcp_editable_config;

struct PathRow {
    char const* name;
    char const* home;
    CloudIdentitySnapshot committed;
    std::string template_root; // an expected path, or an expected error text
    std::string mcp_path;
};

TEST(IdentityPaths, JoinTheEncodedIdentityBelowTheHomeFolder)
{
    std::string const not_ready_mcp(NOT_READY_FOR_MCP);
    std::string const not_ready_templates(NOT_READY_FOR_TEMPLATES);
    std::vector<PathRow> const rows = {
        { "enterprise", "/h/.kelvo-enterprise", { 5, "authenticated", "u1", "Team 7" },
            "/h/.kelvo-enterprise/companies/Team%207/users/u1/data/v1/templates",
            "/h/.kelvo-enterprise/companies/Team%207/users/u1/mcp/mcp.json" },
        { "enterprise test, trailing slash ignored", "/h/.kelvo-enterprise-test/", { 5, "authenticated", "u1", "c" },
            "/h/.kelvo-enterprise-test/companies/c/users/u1/data/v1/templates",
            "/h/.kelvo-enterprise-test/companies/c/users/u1/mcp/mcp.json" },
        { "longer name is personal", "/h/.kelvo-enterprise-test2", { 5, "authenticated", "u1", "c" },
            "/h/.kelvo-enterprise-test2/users/u1/data/v1/templates", "/h/.kelvo-enterprise-test2/users/u1/mcp/mcp.json" },
        { "upper case is personal", "/h/.KELVO-ENTERPRISE", { 5, "authenticated", "u1", "" },
            "/h/.KELVO-ENTERPRISE/users/u1/data/v1/templates", "/h/.KELVO-ENTERPRISE/users/u1/mcp/mcp.json" },
        { "personal ignores an odd company", "/h/.kelvo", { 5, "authenticated", "a/b", " " },
            "/h/.kelvo/users/a%2Fb/data/v1/templates", "/h/.kelvo/users/a%2Fb/mcp/mcp.json" },
        { "root home is personal", "/", { 5, "authenticated", "..", "" }, "/users/%2E%2E/data/v1/templates",
            "/users/%2E%2E/mcp/mcp.json" },
        { "enterprise needs a company", "/h/.kelvo-enterprise", { 5, "authenticated", "u1", "  " }, not_ready_mcp,
            not_ready_mcp },
        { "blank user", "/h/.kelvo", { 5, "authenticated", " ", "c" }, not_ready_mcp, not_ready_mcp },
        { "not signed in", "/h/.kelvo-enterprise", { 5, "Authenticated", "u1", "c" }, not_ready_templates,
            not_ready_mcp },
        { "the phase is checked before the user", "/h/.kelvo", { 5, "signed-out", "", "" }, not_ready_templates,
            not_ready_mcp },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        CloudIdentityCell cell;
        ASSERT_TRUE(begin_cloud_identity_transition(row.committed, cell).has_value());
        ASSERT_TRUE(confirm_cloud_identity_transition(row.committed, cell).has_value());
        auto const root = current_user_template_root(row.home, cell);
        EXPECT_EQ(root ? root->string() : root.error(), row.template_root);
        auto const mcp = current_user_mcp_config_path(row.home, cell);
        EXPECT_EQ(mcp ? mcp->string() : mcp.error(), row.mcp_path);
    }
}

TEST(IdentityPaths, PassOnTheIdentityStateFailure)
{
    CloudIdentityCell cell;
    CloudIdentitySnapshot const pending { 5, "authenticated", "u1", "c" };
    ASSERT_TRUE(begin_cloud_identity_transition(pending, cell).has_value());
    EXPECT_EQ(current_user_template_root("/h/.kelvo", cell).error(), NOT_READY_FOR_MCP);
    EXPECT_EQ(current_user_mcp_config_path("/h/.kelvo", cell).error(), NOT_READY_FOR_MCP);
    cell.poison_for_test();
    EXPECT_EQ(current_user_template_root("/h/.kelvo", cell).error(), IDENTITY_LOCK_UNAVAILABLE);
}

} // namespace
