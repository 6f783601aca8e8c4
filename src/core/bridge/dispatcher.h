// The command dispatcher: matches a call's name against the command table, reads its arguments,
// runs its body inline, on the caller, on the blocking pool (in its state's lane) or as an asynchronous
// task, and answers exactly once. handle_command is called on the shell's event-loop thread, one call
// after another, and never waits for a lane.
#pragma once

#include "core/bridge/command_binding.h"
#include "core/bridge/invocation.h"
#include "core/bridge/shared_states.h"
#include "runtime/ordered_lane.h"

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace shell {
class AppHandle;
}

class CommandDispatcher {
public:
    // Binds the bodies to the table; fails on a name the table does not know or a name bound twice.
    // Commands without a body answer "<name> is not implemented yet".
    [[nodiscard]] static std::expected<std::unique_ptr<CommandDispatcher>, std::string>
    create(std::vector<CommandBindings> const& bindings, SharedStates const& states, shell::AppHandle& app);

    // True when the name is a program command: the call is then answered exactly once, now or later.
    // False for any other name: the invocation is left untouched (its reply channel unused) and the
    // shell answers "Command NAME not found".
    bool handle_command(Invocation&& invocation);

    // Whether a command has a body yet.
    bool is_implemented(std::string_view name) const;

    // Queues work of the program's own behind the lane's calls so far (a store's clean-up at start).
    void post_to_lane(CommandLane lane, runtime::Task task);

private:
    struct Entry {
        CommandBody body = nullptr;
        RunOn run_on = RunOn::Caller;
        CommandLane lane = CommandLane::None;
    };

    CommandDispatcher(std::vector<Entry> entries, SharedStates const& states, shell::AppHandle& app);

    // Checks the arguments against the command's declaration, then runs the body.
    void run_now(std::size_t index, Invocation&& invocation);
    // Runs the body of a call whose arguments were checked already.
    void run_checked(std::size_t index, Invocation&& invocation);

    std::vector<Entry> m_entries; // parallel to command_table::all()
    SharedStates const& m_states;
    shell::AppHandle& m_app;
    std::array<std::unique_ptr<runtime::OrderedLane>, COMMAND_LANE_COUNT> m_lanes; // by CommandLane; None has none
};
