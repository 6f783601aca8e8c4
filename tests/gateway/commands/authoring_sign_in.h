// Shared by the authoring integration tests: a signed-in identity through the backend, and its template root.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"

#include "gateway/commands/gateway_invoke.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace template_authoring_invoke {

// Signs in as u1 of c1 through the backend; the identity's template root, which the test may fill.
inline std::optional<std::filesystem::path> sign_in_for_authoring(gateway_commands_test::GatewayInvoke& gateway)
{
    Json const identity { { "cloudIdentityRevision", 1 }, { "cloudAuthPhase", "authenticated" },
        { "cloudExternalUserId", "u1" }, { "cloudCompanyId", "c1" } };
    EXPECT_EQ(gateway.call("set_config_snapshot", { { "config", identity } }).value("ok", Json(1)), Json(nullptr));
    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(identity);
    if (!snapshot || !mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell)
        || !mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell))
        return std::nullopt;
    auto root = mcp_editable_config::current_user_template_root(
        gateway.home() / std::string(logging::app_data_dir_name()), cell);
    if (!root)
        return std::nullopt;
    return *root;
}

} // namespace template_authoring_invoke
