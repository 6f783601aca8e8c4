// The list filters of the turn frames: tool invocations and reverted file changes. Pure; safe on any thread.
#pragma once

#include "support/json.h"

#include <optional>
#include <vector>

namespace gateway_client {

// Keeps, unchanged and in order, the elements that are objects whose `name` is a non-blank string, and writes them
// under `toolInvocations` in `params` only when at least one is kept. An absent list counts as empty.
void insert_tool_invocations(Json& params, std::optional<std::vector<Json>> tool_invocations);

// Keeps, unchanged and in order, the elements that are objects whose `filePath` is a non-blank string. An absent
// list gives the empty list.
[[nodiscard]] std::vector<Json> filter_reverted_changes(std::optional<std::vector<Json>> const& reverted_changes);

} // namespace gateway_client
