// Saved copies: "save as" turns an installed template into a new, independent template of the same identity
// (portable content only, a fresh instance identifier, no package manifest), assembled in a hidden staging folder
// and made visible by one rename; the dependency merge carries a source template's dependencies into a saved copy
// and swaps the copy in whole, so a failure leaves the previous copy in place. Blocking file work on the caller's
// thread; the commands' verifiers wait for the Gateway.
#pragma once

#include "core/bridge/command_binding.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/installed/portable_content.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker {

// Copies `source` under a free name derived from `hint` in `root` (the hint's base id, then "-<save time>", then
// "-<save time>-<n>" from 2 on). Errors: "template.package.ref_invalid" (no source folder),
// "template.package.stage_failed", the portable copy's errors, "template.package.manifest_invalid" (neither
// TEMPLATE.md nor WORKFLOW.md). Nothing but a dotted ".partial" folder ever holds a partial copy.
[[nodiscard]] std::expected<LocalTemplateInstance, std::string> commit_saved_as_package(
    std::filesystem::path const& source, std::filesystem::path const& root, std::string_view hint,
    std::uint64_t saved_at_ms);

// The command body: the source id checked, the root resolved, the source's dependencies verified, then the commit.
[[nodiscard]] std::expected<LocalTemplateInstance, std::string> template_package_broker_save_as_v2(
    std::string_view source_template_id, std::string_view template_id_hint, ConnectorVerifier const& connector_verifier,
    SkillVerifier const& skill_verifier, std::uint64_t saved_at_ms);

// True when merged, false when the source has no dependency manifest (the target untouched). Under the install
// lock; refuses a target with an open authoring transaction or a maintenance marker. Errors:
// "template.package.ref_invalid", "template.package.path_invalid", "template.package.authoring_recovery_required",
// "template.package.maintenance_recovery_required", "template.package.install_conflict" (lock poisoned),
// "template.package.stage_failed" (": " and the system's text for a failed final rename), the copies' errors.
[[nodiscard]] std::expected<bool, std::string> merge_dependencies_into_saved_copy(
    std::filesystem::path const& source, std::filesystem::path const& target, std::uint64_t created_at_ms);

// The command body: two different valid ids, the root, the source's dependencies verified when it has a manifest.
[[nodiscard]] std::expected<bool, std::string> template_package_broker_merge_saved_copy_dependencies(
    std::string_view source_template_id, std::string_view target_template_id,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier, std::uint64_t created_at_ms);

[[nodiscard]] CommandBindings saved_copy_command_bindings();

} // namespace template_package_broker
