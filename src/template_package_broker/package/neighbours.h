// The services package verification takes from its neighbours: the connector services (the Gateway's
// verification and admission, the connector description, the check after a commit), which have their own files
// and are reached through this header too, and the bounded hashing of the import store's file-system guards.
// The skill checks live in skill_capacity.h, skill_reference.h, skill_tree.h and skill_verification.h.
// Any thread; no state.
#pragma once

#include "template_package_broker/connectors/connector_acceptance.h"
#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/connectors/connector_description.h"
#include "template_package_broker/connectors/connector_verification.h"
#include "template_package_broker/package/package_limits.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace template_package_broker {

struct HashedFile {
    std::uint64_t bytes = 0;
    std::string digest; // digest text
};

// A regular file's length and digest text, refusing one longer than `cap` (import_transaction::hash_regular).
[[nodiscard]] std::expected<HashedFile, std::string> hash_regular(std::filesystem::path const& path, std::uint64_t cap);

} // namespace template_package_broker
