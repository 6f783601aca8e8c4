// Managed snapshots: a managed package frozen under a snapshot identifier. The extracted tree is copied once into
// <broker folder>/snapshots/<snapshot id>/<package digest digits> (a second snapshot of the same package reuses
// it), a compact descriptor goes to <broker folder>/managed/<new reference>.json, and the snapshot is registered
// as a managed package that never expires. Snapshots of one folder are made one at a time (a per-folder lock),
// and only a whole tree is ever registered. Every folder from the app home down is held without following a link,
// and each file step is done relative to a held folder. Blocking file work on the caller's thread.
#pragma once

#include "core/bridge/command_binding.h"
#include "file_system/held_folder.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/package/dependency_validation.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace template_package_broker {

// {"schema_version":1,"snapshot_id":..,"template_id":..,["template_version":..,]"package_digest":..,
// "dependency_manifest_digest":..}, written to a create-new ".<name>.partial", flushed and renamed over
// "<name>.json" in <broker folder>/managed. "template.package.stage_failed" on any failure.
[[nodiscard]] std::expected<void, std::string> write_snapshot_descriptor(file_system::HeldFolder const& broker_folder,
    std::string_view name, std::string_view snapshot_id, std::string_view template_id,
    std::optional<std::string> const& template_version, ManagedTemplatePackage const& package);

// What a snapshot needs from outside; tests put their own in.
struct SnapshotPorts {
    ConnectorVerifier connector_verifier;
    SkillVerifier skill_verifier;
    std::function<std::uint64_t()> now_ms;
    std::optional<file_system::HeldFolder> app_home; // nothing: no home folder
};

// The snapshot's record (the source's, with the new reference). Errors: "template.package.path_invalid",
// "template.package.ref_invalid", "template.package.ref_expired", the dependency check's, "template.package.cancelled",
// "template.package.stage_failed" (": " and the system's text for a failed rename), the copy's.
[[nodiscard]] std::expected<ManagedTemplatePackage, std::string> copy_managed_snapshot(SnapshotPorts const& ports,
    TemplatePackageBrokerState& broker, std::string const& managed_package_ref, std::string const& snapshot_id,
    std::string const& template_id, std::optional<std::string> const& template_version);

// The same with the application's verifiers, the system clock and the held app home.
[[nodiscard]] std::expected<ManagedTemplatePackage, std::string> template_package_broker_copy_snapshot(
    shell::AppHandle& app, std::string const& managed_package_ref, std::string const& snapshot_id,
    std::string const& template_id, std::optional<std::string> const& template_version,
    TemplatePackageBrokerState& broker);

// template_package_broker_copy_snapshot.
[[nodiscard]] CommandBindings snapshot_command_bindings();

} // namespace template_package_broker
