// The retired job, git-installation, folder-selection and warm-up commands through the real kelvo-invoke: the
// shell's argument checks (nothing sent), the one "legacy.bridge.disabled" frame of every accepted call and the
// fixed refusal, which goes on with the dispatch text when no Gateway runs.
#include "gateway/commands/gateway_invoke.h"

#include <gtest/gtest.h>

#include <set>

using namespace gateway_commands_test;

namespace {

constexpr char const* JOBS_REASON = "Jobs runtime is disabled until a Gateway scheduler/job plan is implemented.";

struct RetiredRow {
    char const* command;
    char const* args;
    char const* domain; // null: the shell refuses `argument` and nothing is sent
    char const* legacy_method = nullptr;
    char const* reason = nullptr;
    char const* argument = nullptr;
};

RetiredRow const ROWS[] = {
    {"create_job", R"({"name": "n", "cron": "* * * * *", "mode": "m", "prompt": "p"})", "jobs", "createJob",
     JOBS_REASON},
    {"create_job", R"({"name": "n", "prompt": "p"})", nullptr, nullptr, nullptr, "cron"},
    {"create_job", R"({"name": "n", "cron": "c", "mode": null, "prompt": "p"})", "jobs", "createJob", JOBS_REASON},
    {"create_job", R"({"name": "n", "cron": "c", "prompt": "p"})", "jobs", "createJob", JOBS_REASON},
    {"list_jobs", R"({})", "jobs", "listJobs", JOBS_REASON},
    {"delete_job", R"({"id": "j1"})", "jobs", "deleteJob", JOBS_REASON},
    {"delete_job", R"({"id": 1})", nullptr, nullptr, nullptr, "id"},
    {"toggle_job", R"({"id": "j1"})", "jobs", "toggleJob", JOBS_REASON},
    {"install_git", R"({})", "git-worktree", "installGit",
     "Git installation is disabled until a Gateway dependency policy plan is implemented."},
    {"select_workspace_folders", R"({"folders": null, "profession": {"p": 1}, "maxResults": 4294967295})",
     "workspace-scan", "selectWorkspaceFolders",
     "Workspace folder selection is disabled until a Gateway privacy and workspace scan plan is implemented."},
    {"select_workspace_folders", R"({"folders": [], "profession": null, "maxResults": -1})", nullptr, nullptr,
     nullptr, "maxResults"},
    {"select_workspace_folders", R"({"folders": [], "profession": null, "maxResults": 2.5})", nullptr, nullptr,
     nullptr, "maxResults"},
    {"select_workspace_folders", R"({"profession": null, "maxResults": 1})", nullptr, nullptr, nullptr, "folders"},
    {"python_runtime_warmup", R"({})", "python-runtime-status", "pythonRuntimeWarmup",
     "Python runtime warmup legacy command is disabled; use runtime.deps.ensure with an explicit Python lane plan."},
    {"list_jobs", R"({})", "jobs", "listJobs", JOBS_REASON},
};

std::string refusal(RetiredRow const& row) { return std::string(row.legacy_method) + " is disabled: " + row.reason; }

} // namespace

TEST(RetiredCommands, TellTheGatewayOfTheCallAndRefuseWithTheirReason)
{
    GatewayInvoke gateway(Json::object());
    std::vector<RetiredRow const*> sending;
    for (auto const& row : ROWS) {
        SCOPED_TRACE(std::string(row.command) + " " + row.args);
        auto const answer = gateway.call(row.command, Json::parse(row.args));
        EXPECT_FALSE(answer.contains("ok")) << answer;
        auto const text = answer.value("error", "");
        if (!row.domain) {
            EXPECT_NE(text.find(row.argument), std::string::npos) << text;
            EXPECT_NE(text.find(row.command), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(text, refusal(row));
        sending.push_back(&row);
    }
    ASSERT_TRUE(gateway.last_sent("legacy.bridge.disabled", sending.size()));
    auto const frames = gateway.sent_frames();
    ASSERT_EQ(frames.size(), sending.size()) << "a refused call sent its frame";
    std::set<std::string> ids;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        auto const& row = *sending[index];
        SCOPED_TRACE(row.command);
        EXPECT_EQ(frames[index]["payload"]["name"], "legacy.bridge.disabled");
        EXPECT_EQ(frames[index]["payload"]["params"],
                  (Json{{"domain", row.domain}, {"legacyMethod", row.legacy_method}, {"reason", row.reason}}));
        auto const id = frames[index]["commandId"].get<std::string>();
        EXPECT_TRUE(id.starts_with("cmd_desktop_legacy_disabled_")) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), frames.size()) << "every call has its own identifier";
}

TEST(RetiredCommands, WithoutAGatewayTheRefusalCarriesTheDispatchText)
{
    GatewayInvoke gateway(Json::object(), GatewayMode::Disabled);
    for (auto const& row : ROWS) {
        if (!row.domain)
            continue;
        SCOPED_TRACE(row.command);
        EXPECT_EQ(gateway.call(row.command, Json::parse(row.args)).value("error", ""),
                  refusal(row) + "; Gateway dispatch failed: local Gateway command channel is not ready");
    }
}
