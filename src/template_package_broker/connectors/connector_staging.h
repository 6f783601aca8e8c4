// Staging hands one connector dependency of an installed template to the Gateway for configuration: a verified
// snapshot of its files written out to a configuration folder, the connector admitted (with the consents the
// Gateway asks for when the caller may commit them), and a short-lived source reference to the folder's package
// announced with a "package.source_ref" frame. Between the long steps the identity, the template root, the
// dependency manifest and instance, the staged files and (when asked) the installed tree are checked again.
// The answer and the phase log carry no path and no file bytes. The configuration folder stays until one second
// after the reference expires (a timer drops it); a crash leaves it behind.
// Blocking: run it on a command task or the Gateway execution worker.
#pragma once

#include "core/bridge/command_binding.h"
#include "support/json.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/gateway_link/template_gateway.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace runtime {
class TimerService;
}
namespace template_package_broker {

class TemplatePackageBrokerState;

inline constexpr std::chrono::milliseconds CONFIGURATION_FOLDER_GRACE { 1'000 };

struct StagingEnvironment {
    TemplateGateway gateway;
    TemplatePackageBrokerState& broker;
    runtime::TimerService& timers;
    ConnectorVerifier verifier; // verify_connector_through(gateway) when empty
    // The wait after the reference's expiry before the folder goes.
    std::chrono::milliseconds grace = CONFIGURATION_FOLDER_GRACE;
    // The reference's life as the cleanup counts it; the reference's own expiry when empty (a test seam).
    std::optional<std::chrono::milliseconds> reference_life_for_cleanup = std::nullopt;
};

// {byteSize, fileName, preparationId, sourceFileRef, templateDescription (when the connector has one)}, or the
// first error text.
[[nodiscard]] std::expected<Json, std::string> stage_connector_dependency(StagingEnvironment const& environment,
    std::string const& template_id, std::string const& dependency_id, bool allow_confirmation,
    std::optional<std::string> const& expected_tree_digest);

// The template's dependency manifest is still `expected_manifest` byte for byte (a regular file, no link) and its
// instance still `expected_instance_id`: "template.package.install_conflict" otherwise.
[[nodiscard]] std::expected<void, std::string> assert_connector_configuration_snapshot(
    std::filesystem::path const& template_dir, std::string const& expected_instance_id,
    std::string const& expected_manifest);

[[nodiscard]] CommandBindings connector_staging_command_bindings();

} // namespace template_package_broker
