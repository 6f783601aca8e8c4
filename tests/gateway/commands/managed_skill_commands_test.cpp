// The five pass-through families over an in-memory command queue where a test thread plays the Gateway: the
// managed-skill wait rule, and each family's own texts for silence, an entry dropped while its command waits and a
// broken registry lock, with no entry left behind.
#include "core/command_state/pending_response_registries.h"
#include "support/answer_value.h"
#include "gateway/commands/managed_skill_commands.h"
#include "gateway/runtime/runtime_state.h"

#include "gateway/commands/in_memory_gateway.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <mutex>

using namespace gateway_commands;
using namespace gateway_runtime;
using namespace std::chrono_literals;
using gateway_commands_test::FakeChild;
using gateway_commands_test::LONG_WAIT;
using gateway_commands_test::SHORT_WAIT;
using gateway_commands_test::frame_for;

namespace {


struct FamilyRow {
    char const* name;
    PassThroughFamily const& family;
    char const* operation; // on the family's list
    char const* word;      // begins each of the family's own texts
};

FamilyRow const FAMILIES[] = {
    {"managed skills", MANAGED_SKILL_PASS_THROUGH, "skills.inventory.list", "managed_skill"},
    {"hooks", HOOK_PASS_THROUGH, "hook.list", "hook"},
    {"agents", AGENT_PASS_THROUGH, "agent.detail", "agent"},
    {"agent configurations", AGENT_CONFIG_PASS_THROUGH, "agent.config.save", "agent_config"},
    {"scheduled tasks", SCHEDULED_TASK_PASS_THROUGH, "scheduled_task.list", "scheduled_task"},
};

std::string error_of(CommandResult const& result) { return result ? "answered " + answer_text(*result) : result.error().message(); }

// Runs one call while the fake child does `on_frame` with the call's identifier; the identifier it saw.
std::string run_with_child(FamilyRow const& row, std::chrono::milliseconds wait,
                           std::function<void(std::string const&)> on_frame, CommandResult& result)
{
    GatewayRuntimeState state{GatewayRuntimeTimings{.queue_send = 50ms}};
    std::mutex mutex;
    std::string seen_id;
    {
        FakeChild child(state);
        child.answer_with([&](std::string const& command_id) {
            {
                std::lock_guard lock(mutex);
                seen_id = command_id;
            }
            on_frame(command_id);
        });
        result = run_pass_through_command(state, row.family, row.operation, Json::object(), wait);
    }
    std::lock_guard lock(mutex);
    return seen_id;
}

} // namespace

TEST(ManagedSkillWaitTimeout, DefaultsToThirtySecondsAndStaysBetweenOneMillisecondAndTwentyMinutes)
{
    struct Row {
        std::optional<std::uint64_t> given;
        std::chrono::milliseconds wait;
    };
    Row const rows[] = {
        {std::nullopt, 30'000ms},
        {0, 1ms},
        {1, 1ms},
        {1'500, 1'500ms},
        {1'200'000, 1'200'000ms},
        {1'200'001, 1'200'000ms},
        {std::numeric_limits<std::uint64_t>::max(), 1'200'000ms},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.given ? std::to_string(*row.given) : "absent");
        EXPECT_EQ(managed_skill_wait_timeout(row.given), row.wait);
    }
}

TEST(PassThroughCommands, EachFamilyAnswersItsOwnTextsAndLeavesNoEntry)
{
    for (auto const& row : FAMILIES) {
        SCOPED_TRACE(row.name);
        std::string const word = row.word;
        CommandResult result;

        auto id = run_with_child(row, SHORT_WAIT, [](std::string const&) {}, result);
        EXPECT_EQ(error_of(result), word + ".response_timeout");
        EXPECT_TRUE(id.starts_with("cmd_" + std::string(row.family.texts.caller_prefixes.front()) + "_")) << id;
        EXPECT_FALSE(command_state::pending_managed_skill_response_state().contains(id));

        // Dropping the entry of a command that still waits closes its channel.
        id = run_with_child(row, LONG_WAIT, [](std::string const& command_id) {
            clear_pending_managed_skill_response(command_id);
        }, result);
        EXPECT_EQ(error_of(result), word + ".response_channel_closed");
        EXPECT_FALSE(command_state::pending_managed_skill_response_state().contains(id));
    }
    clear_pending_managed_skill_response("cmd_desktop_hook_1_1"); // no such entry: nothing happens
}

TEST(PassThroughCommands, ABrokenRegistryLockFailsEveryFamilyBeforeAnythingIsSent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GatewayRuntimeState state;
            FakeChild child(state);
            command_state::pending_managed_skill_response_state().poison_for_test();
            bool ok = true;
            for (auto const& row : FAMILIES) {
                auto const result =
                    run_pass_through_command(state, row.family, row.operation, Json::object(), SHORT_WAIT);
                ok = ok && error_of(result) == std::string(row.word) + ".response_lock_failed";
                clear_pending_managed_skill_response("cmd_desktop_hook_1_1"); // a no-op under a broken lock
            }
            std::exit(ok && !child.next_command() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
