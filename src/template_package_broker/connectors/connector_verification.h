// The Gateway's verification of one connector package file. The backend never opens a connector package: it
// offers the file to the Gateway under an opaque source reference ("package.source_ref"), sends the command
// "connector.package.verify" under the identifier "cmd_template_connector_verify_" + a "verify" reference, waits
// for the reply that the frame router hands back by that identifier, and requires the digest the Gateway computed
// to equal the one the template's dependency manifest records.
//
// Three parties meet in WAITERS: the verifying thread (a blocking worker, often inside a cancellation scope), the
// offering task on the runtime that queues the two frames, and the router on the Gateway's output reader. The
// registry lock is held for one insertion or removal only. An outcome is sent only by whoever removed the entry,
// so at most one outcome is ever sent per identifier; a late, repeated or foreign reply finds no entry and is
// dropped. Nothing is logged here, and no reply reaches the interface: callers report the code.
#pragma once

#include "gateway/runtime/control_handlers.h"
#include "runtime/reply_slot.h"
#include "template_package_broker/gateway_link/waiter_registry.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace template_package_broker {

struct TemplateGateway;

inline constexpr std::string_view CONNECTOR_VERIFY_COMMAND_PREFIX = "cmd_template_connector_verify_";
inline constexpr std::string_view CONNECTOR_VERIFY_REF_PREFIX = "verify";

namespace connectors::connector_verification_waiters {

// "sha256:" + 64 lower-case hexadecimal digits, or the error code the reply made.
using Outcome = std::expected<std::string, std::string>;
using Registry = WaiterRegistry<Outcome>;

// The waiting verifications by command identifier, for the whole process.
inline Registry WAITERS;

// Removes the waiter of `command_id` and hands it the outcome; nobody waiting (or a poisoned registry) drops it.
void deliver(std::string const& command_id, Outcome outcome);

// How many verifications wait now (0 when the registry is poisoned).
[[nodiscard]] std::size_t waiting_count();

} // namespace connectors::connector_verification_waiters

// Succeeds when `actual` is "sha256:" + 64 digits 0-9a-f and equals `expected` byte for byte (the expected digest
// is not normalised, so an upper-case one never matches); otherwise "template.package.digest_mismatch".
[[nodiscard]] std::expected<void, std::string> require_connector_digest(std::string_view actual, std::string_view expected);

// The verification against the Gateway given, waiting at most its reply limit. The calling thread's cancellation
// scope is honoured: a cancel is seen within one wait slice, the offering task is stopped before the answer.
// Blocks: call it from a worker thread.
[[nodiscard]] std::expected<void, std::string> verify_connector_through(TemplateGateway const& gateway,
    std::filesystem::path const& package_file, std::string const& expected_digest);

// The Gateway's check that the connector package file hashes to `expected_digest`. Blocks its thread.
[[nodiscard]] std::expected<void, std::string> verify_native_connector(
    shell::AppHandle& app, std::filesystem::path const& package_file, std::string const& expected_digest);

// Fills the handler slot through which the router hands verification outcomes to WAITERS.
void install_connector_verification_handlers(gateway_runtime::GatewayControlHandlers& handlers);

} // namespace template_package_broker
