// How a subsystem attaches the body of a command declared in the command table.
#pragma once

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"

#include <cstddef>
#include <span>
#include <string_view>

// A body runs with validated arguments and answers a value or a failure. Inline and synchronous
// bodies run on the event-loop thread; asynchronous ones on a task-pool worker, where they may wait.
using CommandBody = CommandResult (*)(CommandContext&);

// Where a synchronous body runs. Bodies that touch the disk, a process or the network run on the
// blocking pool so the event loop never stalls; the answer is the same either way.
enum class RunOn { Caller, BlockingPool };

// The shared state a synchronous body reads or changes off the event loop. The bodies of one lane run one at a
// time in the order their calls arrived, as if each had finished before the next call was read; a body that
// waits (a keyring prompt) holds up its own lane only. None: the body runs on the blocking pool at once. An
// asynchronous command with a lane starts once the calls of that lane sent before it have taken effect.
enum class CommandLane { None, KeyStore, RendererFiles };
inline constexpr std::size_t COMMAND_LANE_COUNT = 3;

struct CommandBinding {
    std::string_view name;
    CommandBody body;
    RunOn run_on = RunOn::Caller;
    CommandLane lane = CommandLane::None; // with RunOn::BlockingPool, or for an asynchronous command
};

using CommandBindings = std::span<CommandBinding const>;
