/*
 * Checks five frame builders that each accept a fixed set of command names, plus one builder for
 * the fixed skills.list frame. A table describes each family: its builder, names to accept, names
 * to refuse and the error texts. The tests walk that table: accepted names must carry their params
 * through unchanged, other names are refused whatever the params, and params must be a JSON
 * object. Comparing list sizes closes the gap that the accept and refuse tables leave.
 */
#include "gateway/client/command_families.h"

#include "frame_expectations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace gateway_client;
using frame_expectations::COMMAND_ID;
using frame_expectations::expect_traceless_envelope;

using FamilyBuilder = std::function<std::expected<Json, std::string>(std::string_view, Json, std::string_view)>;

struct Family {
    std::string label {};
    FamilyBuilder build {};
    // Written out here rather than taken from the header, so a misspelt or missing name there is caught.
    std::vector<std::string> allowed {};
    // Near misses in case, padding, separator or prefix, among others. For managed skills no
    // padded valid name may stand here, because that builder trims and would accept it.
    std::vector<std::string> refused {};
    std::string refusal {};
    // Equal to refusal except for managed skills, where bad params have their own text.
    std::string params_refusal {};
    std::size_t listed {}; // the size of the builder's own list
};

// The families overlap in one name: agent.config.list is accepted by both agent builders. In
// contrast, agent.config.save and agent.config.remove are accepted by the configuration builder
// and refused by the agent one.
std::vector<Family> families()
{
    return {
        { "hooks", build_hook_frame,
          { "hook.list", "hook.save", "hook.remove", "hook.set_enabled", "hook.records.query", "hook.records.get",
            "hook.records.clear", "hook.records.location", "hook.config.preview" },
          { " hook.list", "hook.list ", "Hook.list", "hook.records", "hook.records.delete", "hook.", "hook.*",
            "agent.steer", "" },
          "hook.command_not_allowed", "hook.command_not_allowed", HOOK_COMMANDS.size() },
        { "agents", build_agent_frame,
          { "agent.stop_all", "agent.stop_one", "agent.steer", "agent.send_message", "agent.detail", "agent.resume",
            "agent.snapshot", "agent.config.list", "agent.question_list", "agent.question_answer" },
          { "agent.config.save", "agent.config.remove", "agent.stop", "Agent.steer", " agent.steer", "agent.steer\n",
            "agent.config", "hook.list", "" },
          "agent.command_not_allowed", "agent.command_not_allowed", AGENT_COMMANDS.size() },
        { "agent configuration", build_agent_config_frame,
          { "agent.config.list", "agent.config.save", "agent.config.remove", "agent.config.validate",
            "agent.config.test" },
          { "agent.steer", "agent.config", "agent.config.delete", "agent.config.list ", "AGENT.CONFIG.LIST", "" },
          "agent_config.command_not_allowed", "agent_config.command_not_allowed", AGENT_CONFIG_COMMANDS.size() },
        { "managed skills", build_managed_skill_frame,
          { "skills.inventory.list", "skills.inventory.detail", "skills.inventory.file", "skills.package.stage",
            "skills.package.commit", "skills.package.replace", "skills.inventory.set-enabled",
            "skills.inventory.remove", "skills.inventory.refresh", "skills.location.reveal",
            "skills.collaboration.attach", "skills.collaboration.refresh", "skills.collaboration.apply-live",
            "skills.collaboration.publish", "skills.collaboration.withdraw", "skills.turn.preflight" },
          { "skills.list", "skills.inventory.set_enabled", "skills.collaboration.apply_live", "Skills.inventory.list",
            "skills.inventory", "skills.package", "   ", "" },
          "managed_skill.command_not_allowed", "managed_skill.params_invalid", MANAGED_SKILL_COMMANDS.size() },
        { "scheduled tasks", build_scheduled_task_frame,
          { "scheduled_task.run", "scheduled_task.run_get", "scheduled_task.history_list",
            "scheduled_task.history_remove", "scheduled_task.session_task", "scheduled_task.projects_sync",
            "scheduled_task.list", "scheduled_task.save", "scheduled_task.remove",
            "scheduled_task.template_references", "scheduled_task.template_delete_begin",
            "scheduled_task.template_delete_finish" },
          { "scheduled_task.template_delete", "scheduled_task.run_all", "scheduled-task.run", "Scheduled_task.run",
            " scheduled_task.list", "scheduled_task.", "" },
          "scheduled_task.command_not_allowed", "scheduled_task.command_not_allowed",
          SCHEDULED_TASK_COMMANDS.size() },
    };
}

TEST(CommandFamilies, EveryAllowedNameIsSentWithItsParamsUnchanged)
{
    // Holds a null, an empty object and an array so that a builder which dropped or tidied such
    // values would fail the comparison.
    Json const params = Json::parse(R"({"id":"x","nothing":null,"nested":{"b":[1,2],"a":{}}})");
    for (Family const& family : families()) {
        SCOPED_TRACE(family.label);
        for (std::string const& name : family.allowed) {
            SCOPED_TRACE(name);
            auto const frame = family.build(name, params, COMMAND_ID);
            ASSERT_TRUE(frame.has_value()) << frame.error();
            expect_traceless_envelope(*frame, name);
            EXPECT_EQ(frame->at("payload").at("params"), params);

            auto const empty = family.build(name, Json::object(), COMMAND_ID);
            ASSERT_TRUE(empty.has_value()) << empty.error();
            EXPECT_EQ(empty->at("payload").at("params"), Json::object());
        }
    }
}

// The size argument also relies on the allowed tables having no repeated name: a repeat would
// raise the count by one and could hide a name missing from the table.
TEST(CommandFamilies, TheListsHoldExactlyTheseNames)
{
    // Every name above is accepted, so equal sizes mean the builder's list has no name the tables lack.
    std::vector<std::size_t> sizes;
    for (Family const& family : families()) {
        SCOPED_TRACE(family.label);
        EXPECT_EQ(family.listed, family.allowed.size());
        sizes.push_back(family.listed);
    }
    // Literal totals in the order of families(), so adding a command means changing the table and
    // this line as well.
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 9, 10, 5, 16, 12 }));
}

// Null and array params are invalid too, yet the name refusal must come back, so the name is
// checked first. Only the managed skills can show this, as their two error texts differ.
TEST(CommandFamilies, NamesOffTheListAreRefusedWhateverTheParams)
{
    for (Family const& family : families()) {
        SCOPED_TRACE(family.label);
        for (std::string const& name : family.refused) {
            SCOPED_TRACE(name);
            for (Json const& params : { Json::object(), Json(), Json::array() }) {
                auto const frame = family.build(name, params, COMMAND_ID);
                ASSERT_FALSE(frame.has_value()) << frame->dump();
                EXPECT_EQ(frame.error(), family.refusal);
            }
        }
    }
}

TEST(CommandFamilies, ParamsThatAreNotAnObjectAreRefused)
{
    // The string "{}" is refused though it contains object text: the builders do not parse
    // strings. Null is refused as well, so a command without params has to pass Json::object().
    std::vector<Json> const non_objects = { Json(), Json::array(), Json("{}"), Json(1), Json(1.5), Json(true) };
    for (Family const& family : families()) {
        SCOPED_TRACE(family.label);
        for (std::string const& name : family.allowed) {
            SCOPED_TRACE(name);
            for (Json const& params : non_objects) {
                auto const frame = family.build(name, params, COMMAND_ID);
                ASSERT_FALSE(frame.has_value()) << frame->dump();
                EXPECT_EQ(frame.error(), family.params_refusal);
            }
        }
    }
}

TEST(CommandFamilies, ManagedSkillNamesAreTrimmedAndSentTrimmed)
{
    // A space, a tab and a trailing ideographic space surround the name; the envelope check then
    // expects the bare name to be sent and not just accepted.
    auto const frame = build_managed_skill_frame(" \tskills.inventory.list\u3000", Json::object(), COMMAND_ID);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    expect_traceless_envelope(*frame, "skills.inventory.list");

    // The other families compare the name exactly as received.
    EXPECT_EQ(build_hook_frame(" hook.list", Json::object(), COMMAND_ID).error(), "hook.command_not_allowed");
}

TEST(CommandFamilies, SkillsListIsItsOwnFixedFrame)
{
    // Returns the frame directly rather than a result that may hold an error, since neither a name
    // nor params come from the caller. The managed skill builder refuses this same name.
    Json const frame = build_skills_list_frame(COMMAND_ID);
    EXPECT_EQ(frame.dump(),
              R"({"commandId":"cmd_test_42","id":"frame_cmd_test_42","payload":{"id":"cmd_test_42",)"
              R"("name":"skills.list","params":{},"protocolVersion":"1"},"protocolVersion":"1","type":"command"})");
}

} // namespace
