// The memory, rollup, distillation and personality commands. The Gateway keeps all of this data: each command
// queues one frame and answers null at once, and whatever the Gateway answers reaches the interface only through
// the Gateway runtime's events. Required texts travel unchanged (empty ones included); optional texts are trimmed
// and left out when blank. Bodies run on pool tasks; the only failure of their own is the dispatch text.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_memory_commands {

// memory_list, memory_search, memory_write, memory_delete, rollup_proposals_list, rollup_proposal_apply,
// rollup_proposal_reject, rollup_run_now, run_distill, soul_read and soul_write.
CommandBindings memory_command_bindings();

} // namespace gateway_memory_commands
