/*
 * Wraps the clean-up and status commands for runtime dependencies, which take no arguments, in
 * untraced command frames with empty params.
 */
#include "gateway/client/runtime_deps_frames.h"

#include "gateway/client/command_frame.h"

namespace gateway_runtime_deps_client {

// Both builders below pass through here, so their envelopes cannot drift apart.
Json build_gateway_command_frame(std::string_view name, Json params, std::string_view command_id)
{
    return gateway_client::build_untraced_command_frame(name, std::move(params), command_id);
}

Json build_runtime_deps_gc_frame(std::string_view command_id)
{
    return build_gateway_command_frame("runtime.deps.gc", Json::object(), command_id);
}

Json build_runtime_deps_status_frame(std::string_view command_id)
{
    return build_gateway_command_frame("runtime.deps.status", Json::object(), command_id);
}

} // namespace gateway_runtime_deps_client
