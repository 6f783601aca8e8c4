// The Gateway's check of a skill's references: the skill's SKILL.md text, its file list and a folder to read it
// from go to the Gateway as the control request "template.skill.references.validate". A skill folder outside the
// broker folder is read from a private copy (the 0700 folder "skill-inspection/skill_<32 hex>" of the broker
// folder), removed on every way out; one inside it (whole path components, no ".." anywhere) is read in place.
// The signed-in identity must be the same before and after the wait ("template.package.identity_changed"). A
// refusal becomes the public skill-reference error, or "template.skill.resources_invalid" when the Gateway's
// diagnostic is not one that may be shown.
// Synchronous: the calling worker blocks while the Gateway answers (at most the reply limit, 30 s), and a cancel
// of its cancellation scope ends the wait with "template.package.cancelled". Never call it on the event loop.
#pragma once

#include "gateway/runtime/control_handlers.h"
#include "template_package_broker/package/package_limits.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway_runtime {
class GatewayRuntimeState;
}
namespace shell {
class AppHandle;
}

namespace template_package_broker {

inline constexpr std::string_view SKILL_REFERENCES_VALIDATE = "template.skill.references.validate";
inline constexpr std::string_view SKILL_RESOURCES_REFUSED = "template.skill.resources_invalid";
inline constexpr std::string_view SKILL_INSPECTION_FOLDER = "skill-inspection";
inline constexpr std::string_view SKILL_INSPECTION_PREFIX = "skill";

// The digest the Gateway reported for the skill folder's final name, or nothing (no map, a name that is not
// UTF-8, no entry).
[[nodiscard]] std::optional<std::string> existing_skill_digest(
    std::filesystem::path const& skill_dir, SkillProofs const* proofs);

// `existing_digest` travels as `existingPackageDigest` (null without one).
[[nodiscard]] std::expected<void, std::string> verify_native_skill_with_digest(shell::AppHandle& app,
    std::filesystem::path const& skill_dir, std::string const& display_name, std::string const& content,
    std::vector<std::string> const& files, std::optional<std::string> const& existing_digest);

[[nodiscard]] std::expected<void, std::string> verify_native_skill(shell::AppHandle& app,
    std::filesystem::path const& skill_dir, std::string const& display_name, std::string const& content,
    std::vector<std::string> const& files);

// Whether `path` lies below `folder`: both absolute, compared lexically by whole components; a path with a ".."
// component never does.
[[nodiscard]] bool lies_inside_folder(std::filesystem::path const& path, std::filesystem::path const& folder);

// The router's rewording of skill errors in control replies: the public skill-reference error and the capacity
// error that names the skill.
void install_skill_control_handlers(gateway_runtime::GatewayControlHandlers& handlers);

} // namespace template_package_broker
