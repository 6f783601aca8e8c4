// The services package verification takes from its neighbours: the skill checks of the template connector and
// skill subsystem, and the bounded hashing of the import store's file-system guards. The connector services
// (the Gateway's verification and admission, the connector description, the check after a commit) have their
// own files and are reached through this header too. Until the skill checks arrive they are stand-ins with the
// final signatures: a skill error keeps its text (no display name is added), the skill tree check passes, and the
// Gateway's skill verification refuses every skill with "template.package.connector_verifier_unavailable".
// existing_skill_digest, skill_capacity_error and hash_regular (the import guards' own) are the real thing.
// Any thread; no state.
#pragma once

#include "template_package_broker/connector_acceptance.h"
#include "template_package_broker/connector_checks.h"
#include "template_package_broker/connector_description.h"
#include "template_package_broker/connector_verification.h"
#include "template_package_broker/package_limits.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class AppHandle;
}

namespace template_package_broker {

// The Gateway's check of one skill dependency; `existing_digest` is the proof an earlier verification left.
[[nodiscard]] std::expected<void, std::string> verify_native_skill_with_digest(shell::AppHandle& app,
    std::filesystem::path const& skill_dir, std::string const& display_name, std::string const& content,
    std::vector<std::string> const& files, std::optional<std::string> const& existing_digest);

// The digest the proofs hold under the folder's final name, or nothing (no proofs, a name that is not UTF-8,
// no entry).
[[nodiscard]] std::optional<std::string> existing_skill_digest(
    std::filesystem::path const& skill_dir, SkillProofs const* proofs);

// "agent-core.template_dependencies.skill_resources_invalid:" + object + ":" + actual + ":" + limit.
[[nodiscard]] std::string skill_capacity_error(std::string_view object, std::uint64_t actual, std::uint64_t limit);

// The walk of a skill folder against the skill limits.
[[nodiscard]] std::expected<void, std::string> validate_native_skill_tree_preserving(
    std::filesystem::path const& skill_dir, std::optional<std::string> const& existing_digest);

struct HashedFile {
    std::uint64_t bytes = 0;
    std::string digest; // digest text
};

// A regular file's length and digest text, refusing one longer than `cap` (import_transaction::hash_regular).
[[nodiscard]] std::expected<HashedFile, std::string> hash_regular(std::filesystem::path const& path, std::uint64_t cap);

} // namespace template_package_broker

namespace template_package_broker::skill_reference {

// Whether an error text is the Gateway's diagnostic of a skill's broken references. No skill reaches the Gateway
// yet (the skill verifier refuses every skill first), so no error is one.
[[nodiscard]] bool is_reference_error(std::string_view error);

} // namespace template_package_broker::skill_reference

namespace template_package_broker::capacity {

// A skill resource capacity error rewritten to name the skill; any other error comes back unchanged.
[[nodiscard]] std::string with_skill_name(std::string error, std::string_view display_name);

} // namespace template_package_broker::capacity
