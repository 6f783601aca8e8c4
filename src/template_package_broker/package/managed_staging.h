// Verified packages that outlive one call. Managed staging verifies a package once, moves the extracted tree to
// a folder of its own under the application cache ("template-package-broker/staged/<mpr_…>") and registers it
// in the broker state for 30 minutes. Preflight checks a package downloaded from the marketplace: it verifies it
// into a throw-away sibling folder, compares the digests the marketplace announced and admits its connectors.
// Blocking: the caller's worker (verification honours its cancellation scope). Verification runs without locks,
// so several stagings may run at once; the registry is locked only to insert. Nothing is logged.
#pragma once

#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/package/package_limits.h"

#include <expected>
#include <filesystem>
#include <string>

namespace shell {
class AppHandle;
}

namespace template_package_broker {

// The application cache's "template-package-broker/staged", or nothing without a cache folder.
[[nodiscard]] std::optional<std::filesystem::path> managed_staging_root();

// Sweeps expired packages, then verifies `archive` with `limits` (its skill proofs let a skill the Gateway has
// already proven keep its digest) and registers the staged tree. A failed verification leaves no folder and no
// entry; a failed move is "template.package.stage_failed: <system text>".
[[nodiscard]] std::expected<ManagedTemplatePackage, std::string> verify_and_stage_v2_with_limits(shell::AppHandle& app,
    TemplatePackageBrokerState& state, std::filesystem::path const& archive, package::limits::PackageLimits const& limits);

// The default limits, no skill proofs.
[[nodiscard]] std::expected<ManagedTemplatePackage, std::string> verify_and_stage_v2(
    shell::AppHandle& app, TemplatePackageBrokerState& state, std::filesystem::path const& archive);

// Nothing, or the first failure: "template.package.path_invalid" for an archive without a parent folder, the
// verification's error, "template.package.digest_mismatch" when either digest differs from the announced text,
// or the connector admission's error. The preflight folder is gone afterwards whatever the outcome.
[[nodiscard]] std::expected<void, std::string> preflight_downloaded_v2_package(shell::AppHandle& app,
    std::filesystem::path const& archive, std::string const& expected_package_digest,
    std::string const& expected_dependency_manifest_digest, bool allow_connector_confirmation);

} // namespace template_package_broker
