// The way out of an unfinished authoring commit through the real kelvo-invoke and the fake Gateway under Node.js:
// the backend reads the transaction the test left in the template folder, asks the Gateway to recover it and
// answers null once the Gateway confirms; a path other than the transaction file is refused before any request.
#include "gateway/commands/authoring_sign_in.h"
#include "support/file_text.h"

#include <gtest/gtest.h>

using namespace gateway_commands_test;

namespace template_authoring_recovery_invoke {

namespace fs = std::filesystem;

TEST(TemplateAuthoringRecoveryInvoke, TheGatewayIsAskedToRecoverTheTransactionsInstance)
{
    Json const confirm { { "reply", { { "templateId", "$params.templateId" },
                                        { "templateInstanceId", "$params.templateInstanceId" }, { "recovered", true } } } };
    Json const script { { "controls", { { "template.authoring.recover", Json::array({ confirm }) } } } };
    GatewayInvoke gateway(script);
    auto const root = template_authoring_invoke::sign_in_for_authoring(gateway);
    ASSERT_TRUE(root);
    auto const dir = *root / "mine";
    test_support::write_file(dir / "TEMPLATE.md", "# Mine\n");
    test_support::write_file(dir / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
    test_support::write_file(dir / "template-instance.json", R"({"template_instance_id":"tinst_mine"})");
    Json const transaction { { "schemaVersion", 1 }, { "state", "committed" }, { "backup", ".template-authoring-backup-b1" },
        { "bindings", Json::array({ { { "identity", { { "templateInstanceId", "tinst_mine" } } } } }) } };
    test_support::write_file(dir / ".template-authoring-transaction.json", transaction.dump());

    auto const refused = gateway.call("template_package_broker_recover_authoring",
        { { "templateId", "mine" }, { "existingFilePath", (dir / "TEMPLATE.md").string() } });
    EXPECT_EQ(refused["error"], "template.package.path_invalid") << refused.dump();
    EXPECT_TRUE(gateway.control_frames("template.authoring.recover").empty());

    auto const recovered = gateway.call("template_package_broker_recover_authoring",
        { { "templateId", "mine" }, { "existingFilePath", (dir / ".template-authoring-transaction.json").string() } });
    ASSERT_TRUE(recovered.contains("ok")) << recovered.dump();
    EXPECT_EQ(recovered["ok"], nullptr);
    auto const requests = gateway.control_frames("template.authoring.recover");
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0]["params"], (Json { { "templateId", "mine" }, { "templateInstanceId", "tinst_mine" } }));
    EXPECT_TRUE(fs::exists(dir / ".template-authoring-transaction.json")) << "the Gateway, not the backend, finishes it";
}

} // namespace template_authoring_recovery_invoke
