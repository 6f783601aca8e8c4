// The managed-skill, hook, agent, agent-configuration and scheduled-task commands and `list_skills` through the
// real kelvo-invoke against the fake Gateway: the frame each call sends (name, params, identifier prefix, no
// trace identifier) or that it sends nothing, what it answers, that no family reply reaches the page as an event
// while the skill list's does, and one real run of each wait: the caller's short time-out, with its late reply
// dropped, and the fixed 30 s of the other four families.
#include "gateway/commands/gateway_invoke.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>

#include <regex>

using namespace gateway_commands_test;

namespace {

struct SkillRow {
    char const* name;
    char const* command;
    char const* args;
    char const* answer; // {"ok": ...}, {"error": ...}, or {"argumentError": KEY}; "$commandId": the frame's id
    char const* frame;  // the payload name sent; null: nothing is sent
    char const* prefix = nullptr;
    char const* params = "{}";
};

constexpr char const* ECHO_REPLY = R"({"ok": {"echo": "$commandId"}})";

Json skill_outcome(Json const& answer)
{
    if (answer.contains("ok"))
        return Json{{"ok", answer["ok"]}};
    return Json{{"error", answer.value("error", Json("no answer"))}};
}

Json expected_answer(std::string text, std::string const& command_id)
{
    for (auto at = text.find("$commandId"); at != std::string::npos; at = text.find("$commandId"))
        text.replace(at, 10, command_id);
    return Json::parse(text);
}

bool is_family_reply_prefix(std::string const& command_id)
{
    return std::regex_search(command_id,
                             std::regex("^cmd_desktop_(managed_skill|hook|agent|agent_config|scheduled_task)_\\d"));
}

} // namespace

TEST(ManagedSkillCommands, SendTheAllowedOperationsAndAnswerTheirReplies)
{
    GatewayInvoke gateway(Json::parse(R"({"commands": {
        "skills.inventory.list": [{"replyError": {"code": "agent-core.skills.package_invalid", "message": "bad",
                                                  "details": {"validation": {"reason": "r"}}}}],
        "hook.list": [{"reply": {"ok": true}}],
        "scheduled_task.list": [{"reply": {"ok": true, "data": 0}}],
        "scheduled_task.save": [{"reply": {"ok": false, "error": {"code": "agent-core.tasks.invalid",
                                                                  "message": "no cron"}}}]},
        "defaultCommand": [{"reply": {"ok": true, "data": {"echo": "$commandId"}}}]})"));
    SkillRow const rows[] = {
        {"a trimmed skill name; a refusal with its validation", "managed_skill_command",
         R"({"name": " skills.inventory.list ", "params": {}})",
         R"({"error": "managed_skill.error.agent-core.skills.package_invalid::bad::validation:eyJyZWFzb24iOiJyIn0="})",
         "skills.inventory.list", "desktop_managed_skill"},
        {"params passed on unchanged; a null time-out", "managed_skill_command",
         R"({"name": "skills.inventory.set-enabled", "params": {"id": " s1 ", "enabled": false}, "timeoutMs": null})",
         ECHO_REPLY, "skills.inventory.set-enabled", "desktop_managed_skill", R"({"id": " s1 ", "enabled": false})"},
        {"the skill list is no managed-skill operation", "managed_skill_command",
         R"({"name": "skills.list", "params": {}})", R"({"error": "managed_skill.command_not_allowed"})", nullptr},
        {"the name is checked before params", "managed_skill_command", R"({"name": "skills.nope", "params": []})",
         R"({"error": "managed_skill.command_not_allowed"})", nullptr},
        {"skill params as a list", "managed_skill_command", R"({"name": "skills.inventory.list", "params": []})",
         R"({"error": "managed_skill.params_invalid"})", nullptr},
        {"skill params null", "managed_skill_command", R"({"name": "skills.inventory.list", "params": null})",
         R"({"error": "managed_skill.params_invalid"})", nullptr},
        {"no params key", "managed_skill_command", R"({"name": "skills.inventory.list"})",
         R"({"argumentError": "params"})", nullptr},
        {"a name that is no text", "hook_command", R"({"name": 5, "params": {}})", R"({"argumentError": "name"})",
         nullptr},
        {"a negative time-out", "managed_skill_command",
         R"({"name": "skills.inventory.list", "params": {}, "timeoutMs": -5})", R"({"argumentError": "timeoutMs"})",
         nullptr},
        {"a fractional time-out", "managed_skill_command",
         R"({"name": "skills.inventory.list", "params": {}, "timeoutMs": 2.5})", R"({"argumentError": "timeoutMs"})",
         nullptr},
        {"a time-out as text", "managed_skill_command",
         R"({"name": "skills.inventory.list", "params": {}, "timeoutMs": "100"})",
         R"({"argumentError": "timeoutMs"})", nullptr},
        {"hook names are not trimmed", "hook_command", R"({"name": "hook.list ", "params": {}})",
         R"({"error": "hook.command_not_allowed"})", nullptr},
        {"a reply without data", "hook_command", R"({"name": "hook.list", "params": {}})", R"({"ok": null})",
         "hook.list", "desktop_hook"},
        {"hook params not an object", "hook_command", R"({"name": "hook.save", "params": "x"})",
         R"({"error": "hook.command_not_allowed"})", nullptr},
        {"saving a configuration is no agent operation", "agent_command",
         R"({"name": "agent.config.save", "params": {}})", R"({"error": "agent.command_not_allowed"})", nullptr},
        {"saving a configuration", "agent_config_command", R"({"name": "agent.config.save", "params": {"a": 1}})",
         ECHO_REPLY, "agent.config.save", "desktop_agent_config", R"({"a": 1})"},
        {"listing configurations as an agent operation", "agent_command",
         R"({"name": "agent.config.list", "params": {}})", ECHO_REPLY, "agent.config.list", "desktop_agent"},
        {"listing configurations", "agent_config_command", R"({"name": "agent.config.list", "params": {}})", ECHO_REPLY,
         "agent.config.list", "desktop_agent_config"},
        {"agent names are exact", "agent_config_command", R"({"name": "Agent.config.list", "params": {}})",
         R"({"error": "agent_config.command_not_allowed"})", nullptr},
        {"a reply whose data is 0", "scheduled_task_command", R"({"name": "scheduled_task.list", "params": {}})",
         R"({"ok": 0})", "scheduled_task.list", "desktop_scheduled_task"},
        {"task params as text", "scheduled_task_command", R"({"name": "scheduled_task.list", "params": "x"})",
         R"({"error": "scheduled_task.command_not_allowed"})", nullptr},
        {"a failed result of another family", "scheduled_task_command",
         R"({"name": "scheduled_task.save", "params": {"cron": ""}})",
         R"({"error": "managed_skill.error.agent-core.tasks.invalid::no cron"})", "scheduled_task.save",
         "desktop_scheduled_task", R"({"cron": ""})"},
        {"the skill list is only queued", "list_skills", R"({})", R"({"ok": null})", "skills.list",
         "desktop_skills_list"},
    };
    std::vector<Json> answers;
    std::size_t sending = 0;
    for (auto const& row : rows) {
        answers.push_back(gateway.call(row.command, Json::parse(row.args)));
        sending += row.frame ? 1 : 0;
    }
    ASSERT_TRUE(gateway.last_sent("skills.list", 1)); // the last one queued; every other was answered after it
    auto const frames = gateway.sent_frames();
    ASSERT_EQ(frames.size(), sending) << "a refused call sent its frame";

    std::size_t next_frame = 0;
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        auto const& row = rows[index];
        SCOPED_TRACE(row.name);
        std::string command_id;
        if (row.frame) {
            auto const& frame = frames[next_frame++];
            command_id = frame.value("commandId", "");
            EXPECT_EQ(frame["payload"]["name"], row.frame);
            EXPECT_EQ(frame["payload"]["params"], Json::parse(row.params));
            EXPECT_FALSE(frame.contains("traceId") || frame["payload"].contains("traceId")) << frame;
            EXPECT_TRUE(std::regex_match(command_id, std::regex(std::string("^cmd_") + row.prefix + "_\\d+_\\d+$")))
                << command_id;
        }
        Json const expected = expected_answer(row.answer, command_id);
        if (expected.contains("argumentError")) {
            auto const text = answers[index].value("error", "");
            EXPECT_NE(text.find(expected["argumentError"].get<std::string>()), std::string::npos) << text;
            EXPECT_NE(text.find(row.command), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(skill_outcome(answers[index]), expected);
    }

    // The skill list's reply goes on to the page; no family reply does.
    EXPECT_TRUE(gateway.event_about("gateway:frame", frames.back()["commandId"].get<std::string>()));
    for (auto const& frame : frames) {
        auto const command_id = frame["commandId"].get<std::string>();
        if (is_family_reply_prefix(command_id)) {
            EXPECT_FALSE(gateway.any_event_about(command_id)) << command_id;
        }
    }
}

TEST(ManagedSkillCommands, TheCallersTimeOutEndsTheWaitAndTheLateReplyIsDropped)
{
    GatewayInvoke gateway(Json::parse(R"({"commands": {
        "skills.inventory.refresh": [{"silent": true}],
        "skills.location.reveal": [
            {"replyLate": {"name": "skills.inventory.refresh", "payload": {"ok": true, "data": {"late": true}}}},
            {"reply": {"ok": true, "data": "after"}}]}})"));
    struct Wait {
        char const* name;
        std::uint64_t timeout_ms;
        std::chrono::milliseconds at_least;
    };
    Wait const waits[] = {{"a short time-out", 400, 400ms}, {"a zero time-out waits one millisecond", 0, 1ms}};
    for (auto const& wait : waits) {
        SCOPED_TRACE(wait.name);
        auto const began = std::chrono::steady_clock::now();
        auto const answer = gateway.call("managed_skill_command", Json{{"name", "skills.inventory.refresh"},
                                                                       {"params", Json::object()},
                                                                       {"timeoutMs", wait.timeout_ms}});
        auto const took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(skill_outcome(answer), Json::parse(R"({"error": "managed_skill.response_timeout"})"));
        EXPECT_GE(took, wait.at_least);
        EXPECT_LT(took, 10s);
    }
    auto const silent = gateway.last_sent("skills.inventory.refresh", 2);
    ASSERT_TRUE(silent);

    // The late reply is read before the trigger's own, finds nobody and goes nowhere.
    EXPECT_EQ(skill_outcome(gateway.call("managed_skill_command",
                                   Json{{"name", "skills.location.reveal"}, {"params", Json::object()}})),
              Json::parse(R"({"ok": "after"})"));
    EXPECT_FALSE(gateway.any_event_about((*silent)["commandId"].get<std::string>()));
}

TEST(ManagedSkillCommands, TheOtherFamiliesGiveUpAfterThirtySeconds)
{
    GatewayInvoke gateway(Json::parse(R"({"defaultCommand": [{"silent": true}]})"), GatewayMode::Running,
                          test_support::scaled_wait_env());
    std::vector<std::pair<std::string, Json>> const calls = {
        {"hook_command", Json::parse(R"({"name": "hook.list", "params": {}})")},
        {"agent_command", Json::parse(R"({"name": "agent.snapshot", "params": {}})")},
        {"agent_config_command", Json::parse(R"({"name": "agent.config.test", "params": {}})")},
        {"scheduled_task_command", Json::parse(R"({"name": "scheduled_task.run", "params": {}})")},
    };
    char const* const texts[] = {"hook.response_timeout", "agent.response_timeout", "agent_config.response_timeout",
                                 "scheduled_task.response_timeout"};
    auto const began = std::chrono::steady_clock::now();
    auto const answers = gateway.call_together(calls);
    auto const took = std::chrono::steady_clock::now() - began;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        SCOPED_TRACE(calls[index].first);
        EXPECT_EQ(skill_outcome(answers[index]), (Json{{"error", texts[index]}}));
    }
    EXPECT_GE(took, test_support::scaled(30s));
    EXPECT_LT(took, test_support::scaled(30s) + 10s);
}
