// The template export through the real kelvo-invoke, signed in through the fake Gateway, with its save dialogs
// answered from the script that KELVO_INVOKE_DIALOG_ANSWERS names: a cancel, a chosen path, then none left. A FIFO
// anywhere the export reads or writes makes it answer, never wait, and Quit then ends the program.
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"

#include "gateway/commands/gateway_invoke.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace gateway_commands_test;

namespace {

namespace fs = std::filesystem;

// Signs the fake identity in and answers the root of its templates.
fs::path signed_in_template_root(GatewayInvoke& gateway)
{
    Json const identity{{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                        {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}};
    // Success is an "ok" that holds null. The default of 1 makes an answer without "ok" fail,
    // where a null default would hide it.
    EXPECT_EQ(gateway.call("set_config_snapshot", {{"config", identity}}).value("ok", Json(1)), Json(nullptr));

    // The root is worked out in the test with a cell of its own, taken through begin and then
    // confirm for the same identity, so that it names the folder the signed-in process uses.
    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(identity);
    EXPECT_TRUE(snapshot && mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell) &&
                mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell));
    auto const root =
        mcp_editable_config::current_user_template_root(gateway.home() / std::string(logging::app_data_dir_name()), cell);
    EXPECT_TRUE(root.has_value()) << root.error();
    // EXPECT does not leave the function, so a failure ends here with an empty path, and callers
    // must check for that before they write below it.
    return root.value_or(fs::path());
}

void write_template(fs::path const& folder)
{
    test_support::write_file(folder / "WORKFLOW.md", "# Flow\n");
    test_support::write_file(folder / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
}

TEST(TemplateExportInvoke, SaveDialogsAnswerFromTheScript)
{
    // Declared before the gateway and so destroyed after it: the answers file and the target
    // outlast the process that uses them.
    test_support::TempDir out("kelvo-export-invoke");
    auto const target = out / "saved" / "pkg.zip";
    // Two lines serve three exports: the first takes the cancel, the second the path, and the
    // third finds nothing left and must answer with an error.
    test_support::write_file(out / "answers.txt", "cancel\n" + target.string() + "\n");
    GatewayInvoke gateway(Json::object(), GatewayMode::Running,
                          {{"KELVO_INVOKE_DIALOG_ANSWERS", (out / "answers.txt").string()}});
    auto const root = signed_in_template_root(gateway);
    ASSERT_FALSE(root.empty());
    write_template(root / "my-template");

    Json const args{{"sourceTemplateId", "my-template"}, {"suggestedFileName", "My Template"}};
    EXPECT_EQ(gateway.call("template_package_broker_export_v2", args)["ok"], Json(nullptr));
    auto const saved = gateway.call("template_package_broker_export_v2", args);
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(saved["ok"]["targetPath"], target.string());
    EXPECT_EQ(saved["ok"]["overImportLimit"], false);
    // A ZIP file with entries begins with the bytes PK, so this shows that an archive was written
    // at the target.
    EXPECT_EQ(test_support::file_text(target).substr(0, 2), "PK");
    EXPECT_EQ(gateway.call("template_package_broker_export_v2", args)["error"],
              Json("template.package.dialog_unavailable"));
}

TEST(TemplateExportInvoke, AFifoInTheTemplateOrAtTheTargetIsAnAnswerAndQuitStillEnds)
{
    struct Row {
        char const* template_id;
        char const* fifo; // below the template folder
    };
    std::vector<Row> const rows = {
        {"fifo-workflow", "WORKFLOW.md"},
        {"fifo-dependencies", "template-dependencies.json"},
        {"fifo-extra", "notes/extra.md"},
    };
    test_support::TempDir out("kelvo-export-fifo");
    auto const target = out / "pkg.zip";
    std::string answers;
    // One line more than there are rows, here four for three: the last export, of the plain
    // template, needs an answer too. All name the same target, so it does not matter which line an
    // export takes.
    for (std::size_t i = 0; i <= rows.size(); ++i)
        answers += target.string() + "\n";
    test_support::write_file(out / "answers.txt", answers);
    GatewayInvoke gateway(Json::object(), GatewayMode::Running,
                          {{"KELVO_INVOKE_DIALOG_ANSWERS", (out / "answers.txt").string()}});
    auto const root = signed_in_template_root(gateway);
    ASSERT_FALSE(root.empty());
    auto const export_of = [&](char const* id) {
        return gateway.call("template_package_broker_export_v2", {{"sourceTemplateId", id}, {"suggestedFileName", id}});
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.fifo);
        auto const folder = root / row.template_id;
        write_template(folder);
        // mkfifo fails if the name exists, so the regular file written by write_template is
        // removed first. For notes/extra.md there is no such file: its folder has to be made, and
        // the remove does nothing.
        auto const fifo = folder / row.fifo;
        fs::create_directories(fifo.parent_path());
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        auto const answer = export_of(row.template_id);
        EXPECT_TRUE(answer.value("error", "").starts_with("template.package.")) << answer.dump();
        EXPECT_FALSE(fs::exists(target));
    }

    // A FIFO standing at the chosen name is refused as the old file's backup, never opened, and left standing.
    write_template(root / "plain");
    // The name is free because the rows before checked that a refused export leaves nothing at the
    // target.
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    auto const saved = export_of("plain");
    EXPECT_TRUE(saved.value("error", "").starts_with("template.package.stage_failed")) << saved.dump();
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target)));
    gateway.quit();
}

} // namespace
