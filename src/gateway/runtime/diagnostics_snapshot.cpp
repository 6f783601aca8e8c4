#include "gateway/runtime/diagnostics_snapshot.h"

#include <chrono>

namespace gateway_runtime {

template <class T>
static OrderedJson or_null(std::optional<T> const& value)
{
    if (!value)
        return nullptr;
    return OrderedJson(*value);
}

OrderedJson to_ordered_json(GatewayDiagnosticsSnapshot const& snapshot)
{
    OrderedJson record = OrderedJson::object();
    record["status"] = snapshot.status;
    record["runtimeInstanceId"] = or_null(snapshot.runtime_instance_id);
    record["pid"] = or_null(snapshot.pid);
    record["attempt"] = snapshot.attempt;
    record["disabled"] = snapshot.disabled;
    record["gatewayPath"] = or_null(snapshot.gateway_path);
    record["nodeBinary"] = or_null(snapshot.node_binary);
    record["retryDelayMs"] = or_null(snapshot.retry_delay_ms);
    record["version"] = or_null(snapshot.version);
    record["schema"] = or_null(snapshot.schema);
    record["health"] = or_null(snapshot.health);
    record["capability"] = or_null(snapshot.capability);
    record["lastError"] = or_null(snapshot.last_error);
    record["lastExitReason"] = or_null(snapshot.last_exit_reason);
    record["updatedAtMs"] = snapshot.updated_at_ms;
    return record;
}

std::uint64_t unix_millis_now()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

} // namespace gateway_runtime
