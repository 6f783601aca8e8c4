// The Gateway as a peer that misbehaves: a reply that never came in time, and answers that come for a command
// already answered or given up. Each such command identifier gets one warning record, whatever follows, so a
// Gateway that repeats itself cannot flood the log. The records go to the sink the Gateway runtime installs
// (none: they are dropped). Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

namespace command_state {

using ReplyWarningSink = void (*)(std::string_view message);

void set_reply_warning_sink(ReplyWarningSink sink);

// A waiter gave up: "Gateway command gave up waiting for its reply commandId=ID operation=OP limitMs=N".
void warn_reply_abandoned(std::string_view command_id, std::string_view operation, std::chrono::milliseconds limit);

// An answer found no waiter: "Gateway answered a command that is no longer waiting commandId=ID", unless the
// identifier was reported already.
void warn_unclaimed_reply(std::string_view command_id);

} // namespace command_state
