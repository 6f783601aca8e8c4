// The control frames that bind a file reference to a real path for the Gateway until an expiry time. The path
// travels only here, never to the interface. Pure functions; any thread.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace file_selection_broker {

// {type: "control", name: "package.source_ref", ref, path, expiresAt}: a file for the Gateway to read.
[[nodiscard]] Json build_package_source_ref_control_frame(
    std::string_view reference, std::string_view path, std::uint64_t expires_at);

// The same with name "package.export_ref": a file for the Gateway to write.
[[nodiscard]] Json build_package_export_ref_control_frame(
    std::string_view reference, std::string_view path, std::uint64_t expires_at);

struct EnterprisePackageSource {
    std::string_view resource_id {};
    std::string_view release_ref {};
    std::string_view package_digest {};
    std::optional<std::uint64_t> installed_version_no {};
};

// Adds originKind "kelvo_enterprise", expectedPackageDigest and packageLineage {resourceId, releaseRef,
// installedPackageDigest, installedVersionNo when known} to a source frame, replacing keys of the same name.
// A frame that is not an object is left as it is.
void attach_enterprise_package_source(Json& frame, EnterprisePackageSource const& source);

} // namespace file_selection_broker
