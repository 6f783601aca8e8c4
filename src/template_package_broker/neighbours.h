// The services package verification takes from its neighbours: the connector checks and the connector description
// of the template connector subsystem, and the bounded hashing of the import store's file-system guards. The skill
// checks live in skill_capacity.h, skill_reference.h, skill_tree.h and skill_verification.h.
// Until the connector subsystem arrives its services are stand-ins with the final signatures: no connector has a
// description; the Gateway's connector verification and connector admission refuse every dependency
// with "template.package.connector_verifier_unavailable" (a package without dependencies passes, and admission
// after such a verification has nothing to admit). hash_regular (the import guards' own) is the real
// thing. Any thread; no state.
#pragma once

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

// The Gateway's check that the connector package file hashes to `expected_digest`. Blocks its thread.
[[nodiscard]] std::expected<void, std::string> verify_native_connector(
    shell::AppHandle& app, std::filesystem::path const& package_file, std::string const& expected_digest);

// Admits the connector dependencies of a verified template folder (only `dependency_id` when given).
[[nodiscard]] std::expected<void, std::string> accept_template_connector_packages_for(shell::AppHandle& app,
    std::filesystem::path const& template_dir, bool allow_confirmation,
    std::optional<std::string_view> dependency_id = std::nullopt);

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

namespace template_package_broker::connector_checks {

// Starts the check of a freshly imported template's connectors. Until the connector subsystem arrives there is
// nothing to check, so this does nothing; it never fails the import that called it.
void after_commit(shell::AppHandle& app, std::string_view template_id, std::string_view template_instance_id,
    std::string_view operation_id);

} // namespace template_package_broker::connector_checks
