// How a subsystem attaches the body of a command declared in the command table.
#pragma once

#include "app/bridge/command_context.h"
#include "app/bridge/command_error.h"

#include <span>
#include <string_view>

// A body runs with validated arguments and answers a value or a failure. Inline and synchronous
// bodies run on the event-loop thread; asynchronous ones on a task-pool worker, where they may wait.
using CommandBody = CommandResult (*)(CommandContext&);

// Where a synchronous body runs. Bodies that touch the disk, a process or the network run on the
// blocking pool so the event loop never stalls; the answer is the same either way.
enum class RunOn { Caller, BlockingPool };

struct CommandBinding {
    std::string_view name;
    CommandBody body;
    RunOn run_on = RunOn::Caller;
};

using CommandBindings = std::span<CommandBinding const>;
