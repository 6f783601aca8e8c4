// The services package verification takes from its neighbours: the skill checks and the connector description of
// the template connector and skill subsystem, and the bounded hashing of the import store's file-system guards.
// Until the connector and skill subsystem arrives its services are stand-ins with the final signatures: a skill
// error keeps its text (no display name is added), the skill tree check passes, and no connector has a
// description. existing_skill_digest, skill_capacity_error and hash_regular (the import guards' own) are the real
// thing. Any thread; no state.
#pragma once

#include "template_package_broker/package_limits.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker {

// The digest the proofs hold under the folder's final name, or nothing (no proofs, a name that is not UTF-8,
// no entry).
[[nodiscard]] std::optional<std::string> existing_skill_digest(
    std::filesystem::path const& skill_dir, SkillProofs const* proofs);

// "agent-core.template_dependencies.skill_resources_invalid:" + object + ":" + actual + ":" + limit.
[[nodiscard]] std::string skill_capacity_error(std::string_view object, std::uint64_t actual, std::uint64_t limit);

// The walk of a skill folder against the skill limits.
[[nodiscard]] std::expected<void, std::string> validate_native_skill_tree_preserving(
    std::filesystem::path const& skill_dir, std::optional<std::string> const& existing_digest);

// The description of a connector dependency, from its resource.metadata.json.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_connector_description(
    std::filesystem::path const& template_root, std::string_view dependency_id);

struct HashedFile {
    std::uint64_t bytes = 0;
    std::string digest; // digest text
};

// A regular file's length and digest text, refusing one longer than `cap` (import_transaction::hash_regular).
[[nodiscard]] std::expected<HashedFile, std::string> hash_regular(std::filesystem::path const& path, std::uint64_t cap);

} // namespace template_package_broker

namespace template_package_broker::capacity {

// A skill resource capacity error rewritten to name the skill; any other error comes back unchanged.
[[nodiscard]] std::string with_skill_name(std::string error, std::string_view display_name);

} // namespace template_package_broker::capacity
