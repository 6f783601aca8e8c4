// Local templates end to end through the real kelvo-invoke and the fake Gateway under Node.js: the preparation
// command's validation request, and the Gateway's template execution requests and cancels, sent by the fake while
// it answers that request, with the result lines the fake reads on its standard input; then a Gateway that exits
// while a request runs, which gets no reply on either child; and a save that requests waiting on a silent Gateway
// do not hold up, and that the Gateway's exit ends.
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"
#include "template_package_broker/execution/execution_lane.h"
#include "template_package_broker/installed/installed_tree.h"

#include "gateway/commands/gateway_invoke.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

using namespace gateway_commands_test;

namespace template_execution_invoke_test {

namespace fs = std::filesystem;

constexpr char const* EXEC_CAPABILITIES = "texec_0123456789ABCDEF0123456789abcdef";
constexpr char const* EXEC_INSPECT = "texec_11111111111111111111111111111111";
constexpr char const* EXEC_VERIFY = "texec_22222222222222222222222222222222";

void write_local_template(fs::path const& dir)
{
    test_support::write_file(dir / "TEMPLATE.md", "# Mine\n");
    test_support::write_file(dir / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
    test_support::write_file(dir / "template-instance.json", R"({"template_instance_id":"tinst_mine"})");
}

// The tree digest of the template the test writes, known before kelvo-invoke (and its home) exists.
std::string local_template_digest()
{
    test_support::TempDir scratch("kelvo-execution-digest");
    write_local_template(scratch.path() / "mine");
    return template_package_broker::installed_tree_digest(scratch.path() / "mine").value_or("");
}

Json execution_frame(std::string const& name, std::string const& id, Json fields = Json::object())
{
    fields.update({ { "type", "control" }, { "name", name }, { "requestId", id }, { "profileId", "u1" },
        { "companyId", "c1" } });
    return fields;
}

Json execution_request(std::string const& id, std::string const& operation, Json params)
{
    return execution_frame("template.execution.request", id, { { "operation", operation }, { "params", std::move(params) } });
}

// Signs in through the backend and writes the template (and `copies` more, "mine-<n>") into the identity's
// template root.
void sign_in_with_template(GatewayInvoke& gateway, int copies = 0)
{
    Json const identity { { "cloudIdentityRevision", 1 }, { "cloudAuthPhase", "authenticated" },
        { "cloudExternalUserId", "u1" }, { "cloudCompanyId", "c1" } };
    ASSERT_EQ(gateway.call("set_config_snapshot", { { "config", identity } }).value("ok", Json(1)), Json(nullptr));
    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(identity);
    ASSERT_TRUE(snapshot && mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell)
        && mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell));
    auto const root
        = mcp_editable_config::current_user_template_root(gateway.home() / std::string(logging::app_data_dir_name()), cell);
    ASSERT_TRUE(root.has_value()) << root.error();
    write_local_template(*root / "mine");
    for (int copy = 0; copy < copies; ++copy)
        write_local_template(*root / ("mine-" + std::to_string(copy)));
}

std::optional<Json> result_for(GatewayInvoke& gateway, std::string const& id)
{
    std::optional<Json> found;
    wait_until([&] {
        for (auto const& frame : gateway.control_frames("template.execution.result")) {
            if (frame.value("requestId", "") == id)
                found = frame;
        }
        return found.has_value();
    });
    return found;
}

Json const EXISTING_SKILLS = { { "reply", { { "existingSkills", Json::object() } } } };

TEST(TemplateExecutionInvoke, RequestsAndCancelsFromTheGatewayGetOneResultEach)
{
    auto const digest = local_template_digest();
    Json const verify = execution_request(EXEC_VERIFY, "verify", { { "templateId", "mine" }, { "expectedTreeDigest", digest } });
    Json const run { { "controls",
        { { "template.authoring.validate",
            { { "each",
                Json::array({
                    // The preparation command's request: the Gateway starts two executions, then answers.
                    Json::array({ { { "frame", execution_request(EXEC_CAPABILITIES, "capabilities", Json::object()) } },
                        { { "frame", verify } }, EXISTING_SKILLS }),
                    // The verification's own request: another's cancel, then the requester's, then the answer.
                    Json::array({ { { "frame", execution_frame("template.execution.cancel", EXEC_VERIFY, { { "companyId", "c2" } }) } },
                        { { "frame", execution_frame("template.execution.cancel", EXEC_VERIFY) } }, EXISTING_SKILLS }),
                    // The next preparation's request: an inspection once the verification let go of the template
                    // (two looks at one template at once refuse the second), then a reply that is no manifest.
                    Json::array({ { { "frame", execution_request(EXEC_INSPECT, "inspect", { { "templateId", "mine" } }) } },
                        { { "reply", { { "existingSkills", Json::array() } } } } }),
                }) } } } } } };
    GatewayInvoke gateway(run);
    sign_in_with_template(gateway);

    EXPECT_EQ(gateway.call("template_package_broker_prepare_local_v2", Json::object())["error"], "template.package.ref_invalid");
    EXPECT_TRUE(gateway.control_frames("template.authoring.validate").empty());

    auto const prepared = gateway.call("template_package_broker_prepare_local_v2", { { "sourceTemplateId", "mine" } });
    ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();
    EXPECT_TRUE(prepared["ok"]["managedPackageRef"].get<std::string>().starts_with("mpr_"));
    auto const validate = gateway.control_frames("template.authoring.validate").at(0);
    auto const work = fs::path(validate["params"]["operationRoot"].get<std::string>());
    EXPECT_EQ(work.parent_path(),
        gateway.home() / std::string(logging::app_data_dir_name()) / "template-package-broker" / "local-prepare");
    EXPECT_TRUE(work.filename().string().starts_with("local_"));
    EXPECT_FALSE(fs::exists(work));

    auto const capabilities = result_for(gateway, EXEC_CAPABILITIES);
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(capabilities->dump(),
        R"({"data":{"templatePackageFormats":[1,2]},"name":"template.execution.result","ok":true,)"
        R"("requestId":"texec_0123456789ABCDEF0123456789abcdef","type":"control"})");
    auto const verified = result_for(gateway, EXEC_VERIFY);
    ASSERT_TRUE(verified);
    EXPECT_EQ((*verified)["error"], (Json { { "code", "template.package.cancelled" } }));

    auto const refused = gateway.call("template_package_broker_prepare_local_v2", { { "sourceTemplateId", "mine" } });
    EXPECT_EQ(refused["error"], "template.package.manifest_invalid");
    auto const inspected = result_for(gateway, EXEC_INSPECT);
    ASSERT_TRUE(inspected);
    EXPECT_EQ((*inspected)["data"]["treeDigest"], digest);
    EXPECT_EQ((*inspected)["data"]["copyOrigin"], "authored");
    EXPECT_EQ(gateway.control_frames("template.execution.result").size(), 3U);
    for (auto const& line : gateway.lines())
        EXPECT_FALSE(line.value("event", "") == "gateway:frame"
            && line["payload"]["frame"].value("name", "").starts_with("template.execution."))
            << line.dump();
}

TEST(TemplateExecutionInvoke, AGatewayThatExitsMidRequestGetsNoReplyOnEitherChild)
{
    auto const digest = local_template_digest();
    Json const verify = execution_request(EXEC_VERIFY, "verify", { { "templateId", "mine" }, { "expectedTreeDigest", digest } });
    Json const first { { "controls",
        { { "template.authoring.validate",
            { { "each",
                Json::array({ Json::array({ { { "frame", verify } }, EXISTING_SKILLS }),
                    Json::array({ { { "exit", 0 } } }) }) } } } } } };
    Json const script { { "runs", Json::array({ first, Json::object() }) } };
    GatewayInvoke gateway(script, GatewayMode::Running, test_support::scaled_wait_env());
    sign_in_with_template(gateway);
    EXPECT_TRUE(gateway.call("template_package_broker_prepare_local_v2", { { "sourceTemplateId", "mine" } }).contains("ok"));
    EXPECT_TRUE(wait_until([&] { return gateway.control_frames("template.authoring.validate").size() == 2; }));
    // The supervisor cancels the first child's request when its output closes, and starts the next child.
    EXPECT_TRUE(wait_until([&] { return records_of_kind(gateway.home() / "record.jsonl", "start").size() == 2; }));
    gateway.finish();
    EXPECT_TRUE(gateway.control_frames("template.execution.result").empty());
}

// Verifications wait for a Gateway that never answers their validation, more than the blocking pool has workers
// (70) and more than the executions' share of threads (600): a save meanwhile still answers, no wait has ended
// (they keep the product's 30 s limit, so a busy machine cannot end one early), and the executions beyond the
// share wait in line without a thread. When the input closes, the Gateway's exit cancels them and the process
// ends without waiting out the limit.
TEST(TemplateExecutionInvoke, ExecutionsWaitingOnTheGatewayDoNotHoldUpASave)
{
    using template_package_broker::execution::EXECUTION_SHARE;
    for (std::size_t const waiting : { std::size_t { 70 }, std::size_t { 600 } }) {
        SCOPED_TRACE(std::to_string(waiting) + " waiting executions");
        auto const digest = local_template_digest();
        Json started = Json::array();
        for (std::size_t at = 0; at < waiting; ++at) {
            char id[64];
            std::snprintf(id, sizeof id, "texec_%032zx", at);
            // One template each: two looks at one template at once refuse the second.
            started.push_back({ { "frame", execution_request(id, "verify",
                                               { { "templateId", "mine-" + std::to_string(at) }, { "expectedTreeDigest", digest } }) } });
        }
        started.push_back(EXISTING_SKILLS);
        Json const run { { "controls",
            { { "template.authoring.validate", { { "each", Json::array({ started, Json::array() }) } } } } } };
        GatewayInvoke gateway(run);
        sign_in_with_template(gateway, static_cast<int>(waiting));
        ASSERT_TRUE(gateway.call("template_package_broker_prepare_local_v2", { { "sourceTemplateId", "mine" } }).contains("ok"));
        auto const running = std::min(waiting, EXECUTION_SHARE);
        ASSERT_TRUE(wait_until([&] {
            return gateway.control_frames("template.authoring.validate").size() == running + 1;
        })) << "every verification within the share waits for the Gateway";

        auto const notes = gateway.home() / ".kelvo-templates" / "notes" / "TEMPLATE.md";
        test_support::write_file(notes, "old");
        auto const saved = gateway.call("template_commit_update",
            { { "path", notes.string() }, { "expected", "old" }, { "content", "new" }, { "dependencies", Json::array() } });
        ASSERT_TRUE(saved.contains("ok")) << saved;
        // Had the waits held the pools, the save would have run only once they had failed.
        EXPECT_TRUE(gateway.control_frames("template.execution.result").empty());
        EXPECT_EQ(gateway.control_frames("template.authoring.validate").size(), running + 1) << "the rest wait in line";
        EXPECT_LT(gateway.thread_count(), running + 150) << "a waiting execution beyond the share holds no thread";
        gateway.finish();
    }
}

} // namespace template_execution_invoke_test
