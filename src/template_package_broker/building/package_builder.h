// The v2 package builder: the portable part of an installed template is copied into a work folder, completed
// (TEMPLATE.md from a lone WORKFLOW.md, the default dependency manifest), its skill dependencies checked, sealed by
// a manifest.json with the package digest, written as a deterministic archive and read back through the package
// verifier, so nothing leaves the machine that an import would refuse. Same template, same export time: the same
// bytes. Blocking file work on the caller's worker, honouring its cancellation scope; no locks. Nothing is rolled
// back after a failure; the next build in the same work folder starts by emptying it. Errors are the broker's codes
// and those of the parts called, unchanged.
#pragma once

#include "file_system/held_folder.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/maintenance/native_maintenance_guard.h"
#include "template_package_broker/package/package_limits.h"
#include "template_package_broker/package/package_verification.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace template_package_broker {

// Exactly what a package without its own dependency manifest gets (38 bytes, no newline).
inline constexpr std::string_view DEFAULT_DEPENDENCY_MANIFEST = R"({"schema_version":1,"dependencies":[]})";
// With manifest.json the archive then holds at most the verifier's 10,000 files.
inline constexpr std::size_t MAX_BUILT_PACKAGE_FILES = 9'999;

// One build. The archive becomes `archive_name` in the held `archive_folder` (the work folder itself for the
// program's own builds), and the build goes in "build" of the held `work_folder` (emptied first), each step
// relative to the held folders, so a folder swapped for a link meanwhile redirects nothing.
struct PackageBuild {
    std::filesystem::path template_dir;
    file_system::HeldFolder archive_folder;
    std::string archive_name;
    file_system::HeldFolder work_folder;
    std::uint64_t export_time = 0;
    std::optional<std::string> app_version = std::nullopt;
    std::optional<std::string> source_local_template_id = std::nullopt;
    // Not owned; maps skill dependency ids to digests the Gateway already holds. None: every skill is checked.
    SkillProofs const* existing_skills = nullptr;
    ConnectorVerifier connector_verifier;
    SkillVerifier skill_verifier;
    // Stands for the maintenance records' refusal of templates under maintenance.
    MaintenanceCheck maintenance_check = ensure_no_native_maintenance;
};

[[nodiscard]] std::expected<VerifiedPackage, std::string> build_v2_archive(PackageBuild const& build);

// The manifest text as the builder writes it: pretty-printed, two spaces, keys in the format's order, optional
// keys left out when absent, no trailing newline.
[[nodiscard]] std::expected<std::string, std::string> package_manifest_text(TemplatePackageManifestV2 const& manifest);

} // namespace template_package_broker
