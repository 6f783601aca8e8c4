// The "session.send" frame, on which every chat, code and cowork turn travels to the Gateway. Pure; any thread.
#pragma once

#include "gateway/client/send_request.h"
#include "support/json.h"

#include <string_view>

namespace gateway_client {

// Builds the frame from the whole send request (consumed); the request's trace identifier becomes the frame's.
// `cuaMode` is not read. Never fails.
[[nodiscard]] Json build_session_send_frame(GatewaySendRequest request, std::string_view command_id);

// Puts `workspaceBinding` into `context` when the request's `workDir` is given and not blank: the trimmed folder as
// `rootPath`, the worktree mode ("worktree" only for exactly "worktree", else "local") with its lifecycle owner, and
// the optional workspace root, main checkout, write target and bound roots. Otherwise leaves `context` unchanged.
void insert_workspace_binding(Json& context, GatewaySendRequest const& request);

} // namespace gateway_client
