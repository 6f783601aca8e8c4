// The signed-in identity and its template root that an operation begins with, and the check, before each step
// that writes, that both are still the same. Any thread; reads the identity cell and nothing else.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker {

struct TemplateBinding {
    mcp_editable_config::TemplateMaintenanceIdentity identity;
    std::filesystem::path root;
};

// The identity, then its root: the identity's error first when neither can be read.
[[nodiscard]] std::expected<TemplateBinding, std::string> current_template_binding();
// The root, then the identity: the root's error first, the one the import and connector commands answer when
// nobody is signed in.
[[nodiscard]] std::expected<TemplateBinding, std::string> current_root_and_identity();

// Reads the identity and the root again: their error as it is, `changed` when either differs from the given one
// (the identity is compared before the root is read).
[[nodiscard]] std::expected<void, std::string> check_template_binding(
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::filesystem::path const& root,
    std::string_view changed);

} // namespace template_package_broker
