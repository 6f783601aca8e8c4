// The Gateway's template execution requests: the control frames "template.execution.request" and
// "template.execution.cancel" from the current Gateway child, the registry of running requests, one task per
// accepted request on the task pool inside the request's cancellation scope with a time limit (30 s), and the
// one "template.execution.result" frame it sends back, or none when that Gateway process has gone. The task's
// waits for the Gateway hold no blocking worker; its long file steps run on the blocking pool.
// The operations: "capabilities", "inspect", "verify", "prepare" (a named snapshot of the packaged template) and
// "stage-connector". Each first proves the request is for the identity signed in now; all but "capabilities"
// need the installed template complete; the last three prove by its tree digest that it did not change.
// The registry lock is held for one look-up, insertion or removal, never across a wait; handle_request never
// blocks. A poisoned registry is never fatal: requests are then dropped unanswered.
#pragma once

#include "file_system/held_folder.h"
#include "support/json.h"
#include "support/poisonable_mutex.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/building/local_prepare.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace gateway_runtime {
class GatewayRuntimeState;
struct GatewayControlHandlers;
}
namespace shell {
class AppHandle;
}

namespace template_package_broker::execution {

inline constexpr std::chrono::milliseconds EXECUTION_TIME_LIMIT { 30'000 };

// What a request runs against. `gateway` and `broker` may be null (not registered): replies are then dropped and
// nothing staged can be cleaned up.
struct ExecutionEnvironment {
    shell::AppHandle* app = nullptr;
    gateway_runtime::GatewayRuntimeState* gateway = nullptr;
    std::shared_ptr<TemplatePackageBrokerState> broker = nullptr;
    std::chrono::milliseconds time_limit = EXECUTION_TIME_LIMIT;
    std::chrono::milliseconds control_reply_limit = TEMPLATE_CONTROL_REPLY_LIMIT;
    // Verifiers bound to the application; empty ones are bound to `app` when used.
    std::optional<NativeVerifiers> verifiers = std::nullopt;
};

// "texec_" + 32 hexadecimal digits of either case, as the frame's `requestId` string.
[[nodiscard]] bool valid_request_id(Json const& frame);

struct RequestKey {
    std::uint32_t pid = 0;
    std::string request_id;
    bool operator==(RequestKey const&) const = default;
};
struct RequestKeyHash {
    std::size_t operator()(RequestKey const& key) const noexcept;
};
struct RunningRequest {
    Json profile_id;
    Json company_id;
    foundation::execution_cancel::Cancellation cancellation;
};
using RequestRegistry = PoisonableMutex<std::unordered_map<RequestKey, RunningRequest, RequestKeyHash>>;

// The running requests of the whole process.
[[nodiscard]] RequestRegistry& requests();

// Takes a request or cancel frame of the child `pid`: false for any other frame, true otherwise, whatever was
// done with it. Never waits.
bool handle_request(ExecutionEnvironment const& environment, std::uint32_t pid, Json const& frame);

// Cancels every running request of the child `pid`; their replies are then dropped by the dispatch.
void cancel_process(std::uint32_t pid);

// The operation of one accepted request: its result value, or an error text (reduced before it is sent).
[[nodiscard]] std::expected<OrderedJson, std::string> execute(ExecutionEnvironment const& environment, Json const& frame);

// {"ok":true,"data":…} or {"ok":false,"error":{"code":…}} with name, requestId and type, keys in byte order; any
// error other than exactly "template.package.cancelled" or "template.package.identity_changed" is reported as
// "template.package.prepare_failed".
[[nodiscard]] OrderedJson result_frame(std::string const& request_id, std::expected<OrderedJson, std::string> const& outcome);

// Undoes what an unfinished "verify" or "prepare" staged, when it goes: every managed package it registered
// (but the last once `keep` is set) with its staging folder and snapshot descriptor, and the snapshot folder.
class PreparedCleanup {
public:
    explicit PreparedCleanup(TemplatePackageBrokerState* broker) : m_broker(broker) {}
    ~PreparedCleanup();
    PreparedCleanup(PreparedCleanup const&) = delete;
    PreparedCleanup& operator=(PreparedCleanup const&) = delete;

    std::vector<std::string> refs;
    // The snapshot folder the request claimed: its name in the held snapshots folder.
    std::optional<file_system::HeldFolder> snapshots;
    std::string snapshot_name;
    bool keep = false;

private:
    TemplatePackageBrokerState* m_broker;
};

// How the set-up wires the requests: the broker state the operations stage into, and the two limits.
struct ExecutionSettings {
    std::shared_ptr<TemplatePackageBrokerState> broker;
    std::chrono::milliseconds time_limit = EXECUTION_TIME_LIMIT;
    std::chrono::milliseconds control_reply_limit = TEMPLATE_CONTROL_REPLY_LIMIT;
};

// Fills the execution_request and cancel_executions slots.
void install_template_execution_handlers(gateway_runtime::GatewayControlHandlers& handlers, ExecutionSettings settings);

} // namespace template_package_broker::execution

namespace template_package_broker {

// Stages one connector package of an installed template for the Gateway. Connector staging is not in this build
// yet: always "template.package.stage_failed".
[[nodiscard]] std::expected<Json, std::string> stage_connector_dependency(shell::AppHandle& app,
    std::string const& template_id, std::string const& dependency_id, gateway_runtime::GatewayRuntimeState* gateway,
    std::optional<std::string> const& expected_tree_digest, bool interactive);

} // namespace template_package_broker
