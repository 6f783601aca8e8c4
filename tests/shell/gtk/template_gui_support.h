// What the template window tests share: the identity they sign in with through the console, and the template root
// of that identity below a test home, where the tests put their templates before the window starts.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace shell_test {

// The console's sign-in arguments: user "u1" of company "c1", identity revision 1.
inline constexpr char const* TEMPLATE_GUI_IDENTITY_ARGS = R"({"config":{"cloudIdentityRevision":1,)"
                                                          R"("cloudAuthPhase":"authenticated",)"
                                                          R"("cloudExternalUserId":"u1","cloudCompanyId":"c1"}})";

// The template root of that identity below `home` (empty, with a test failure, when it cannot be made).
inline std::filesystem::path signed_in_template_root(std::filesystem::path const& home)
{
    mcp_editable_config::CloudIdentityCell cell;
    mcp_editable_config::CloudIdentitySnapshot const identity { 1, "authenticated", "u1", "c1" };
    EXPECT_TRUE(mcp_editable_config::begin_cloud_identity_transition(identity, cell).has_value());
    EXPECT_TRUE(mcp_editable_config::confirm_cloud_identity_transition(identity, cell).has_value());
    auto const root
        = mcp_editable_config::current_user_template_root(home / std::string(logging::app_data_dir_name()), cell);
    EXPECT_TRUE(root.has_value());
    return root.value_or(std::filesystem::path());
}

} // namespace shell_test
