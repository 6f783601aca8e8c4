#include "gateway/commands/python_runtime_status.h"

#include "core/command_state/response_families.h"
#include "gateway/client/command_id.h"
#include "gateway/commands/runtime_deps_status_query.h"
#include "gateway/runtime/frame_accessors.h"
#include "gateway/runtime/runtime_state.h"

#include <array>
#include <chrono>

namespace gateway_commands {

using gateway_runtime::find_member;
using gateway_runtime::non_negative_integer;

namespace {

bool is_true(Json const* value) { return value && value->is_boolean() && value->get<bool>(); }

CommandResult python_runtime_status(CommandContext& context)
{
    auto& state = context.state<gateway_runtime::GatewayRuntimeState>();
    auto reply = dispatch_runtime_deps_status_query(
        state, command_state::PYTHON_RUNTIME_STATUS_FAMILY,
        gateway_runtime::reply_wait(state, command_state::PYTHON_RUNTIME_STATUS_FAMILY.timeout));
    if (!reply)
        return command_failure(std::move(reply.error()));
    return python_runtime_status_from(*reply, gateway_client::unix_millis(std::chrono::system_clock::now())).to_json();
}

} // namespace

OrderedJson PythonRuntimeStatus::to_json() const
{
    return OrderedJson{
        {"activity", activity},
        {"bundled", bundled},
        {"error", error},
        {"loading", loading},
        {"ready", ready},
        {"sizeBytes", size_bytes},
        {"updatedAt", updated_at},
    };
}

PythonRuntimeStatus python_runtime_status_from(Json const& reply, std::uint64_t now_ms)
{
    Json const* lane = find_member(find_member(&reply, "lanes"), "python");
    Json const* activity = find_member(lane, "activity");
    if (!activity)
        activity = find_member(lane, "status");
    return PythonRuntimeStatus{
        .activity = activity && activity->is_string() ? activity->get<std::string>() : "idle",
        .bundled = true,
        .error = gateway_runtime::string_member(lane, "error").value_or(""),
        .loading = is_true(find_member(lane, "loading")),
        .ready = is_true(find_member(lane, "ready")),
        .size_bytes = non_negative_integer(find_member(lane, "cacheSizeBytes")).value_or(0),
        .updated_at = non_negative_integer(find_member(&reply, "updatedAt")).value_or(now_ms),
    };
}

CommandBindings python_runtime_status_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "python_runtime_status", .body = python_runtime_status},
    };
    return BINDINGS;
}

} // namespace gateway_commands
