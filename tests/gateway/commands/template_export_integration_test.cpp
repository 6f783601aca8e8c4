// The template export through the real kelvo-invoke, signed in through the fake Gateway, with its save dialogs
// answered from the script that KELVO_INVOKE_DIALOG_ANSWERS names: a cancel, a chosen path, then none left.
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"

#include "gateway/commands/gateway_invoke.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace gateway_commands_test;

namespace {

namespace fs = std::filesystem;

TEST(TemplateExportInvoke, SaveDialogsAnswerFromTheScript)
{
    test_support::TempDir out("kelvo-export-invoke");
    auto const target = out / "saved" / "pkg.zip";
    test_support::write_file(out / "answers.txt", "cancel\n" + target.string() + "\n");
    GatewayInvoke gateway(Json::object(), GatewayMode::Running,
                          {{"KELVO_INVOKE_DIALOG_ANSWERS", (out / "answers.txt").string()}});
    Json const identity{{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                        {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}};
    ASSERT_EQ(gateway.call("set_config_snapshot", {{"config", identity}}).value("ok", Json(1)), Json(nullptr));

    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(identity);
    ASSERT_TRUE(snapshot && mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell) &&
                mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell));
    auto const root =
        mcp_editable_config::current_user_template_root(gateway.home() / std::string(logging::app_data_dir_name()), cell);
    ASSERT_TRUE(root.has_value()) << root.error();
    test_support::write_file(*root / "my-template" / "WORKFLOW.md", "# Flow\n");
    test_support::write_file(*root / "my-template" / "template-dependencies.json",
                             R"({"schema_version":1,"dependencies":[]})");

    Json const args{{"sourceTemplateId", "my-template"}, {"suggestedFileName", "My Template"}};
    EXPECT_EQ(gateway.call("template_package_broker_export_v2", args)["ok"], Json(nullptr));
    auto const saved = gateway.call("template_package_broker_export_v2", args);
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(saved["ok"]["targetPath"], target.string());
    EXPECT_EQ(saved["ok"]["overImportLimit"], false);
    EXPECT_EQ(test_support::file_text(target).substr(0, 2), "PK");
    EXPECT_EQ(gateway.call("template_package_broker_export_v2", args)["error"],
              Json("template.package.dialog_unavailable"));
}

} // namespace
