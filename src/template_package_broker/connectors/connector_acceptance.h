// The Gateway's acceptance of the connector packages a template carries, before the template folder is committed
// or used. Preview: every connector package of the folder is offered to the Gateway with the digest the manifest
// records; the Gateway answers its own digest, an acceptance plan and the consents the user must give (an
// unverified publisher, executable code, insecure HTTP). Admission: every previewed connector that is not
// accepted yet and needs a consent is committed with exactly the consents the Gateway asked for, and only when the
// caller says the user agreed to confirm them.
//
// Both phases are bound to the template root and the maintenance identity current at the start, checked again
// around every Gateway exchange, so a sign-out or a switch of account never lets one identity's consent serve
// another. The first failure ends the operation; acceptances committed before it stay committed. Nothing is kept
// between calls (the plans live in the Gateway) and nothing is logged: the caller reports the code.
// Blocks while the Gateway answers (each request up to the reply limit): call it from a worker thread.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"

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

struct TemplateGateway;

inline constexpr std::uint64_t MAX_DEPENDENCY_MANIFEST_BYTES = 1'048'576;

namespace connectors::acceptance {

struct RequiredConsent {
    bool accept_unverified_publisher = false;
    bool accept_executable_code = false;
    bool accept_insecure_http = false;

    [[nodiscard]] bool any() const { return accept_unverified_publisher || accept_executable_code || accept_insecure_http; }
};

// One previewed connector, in manifest order.
struct Preview {
    RequiredConsent required_consent;
    bool accepted = false; // an accepted connector is not committed again
};

// What the commit of the preview at the same position sends.
struct AdmissionEntry {
    std::string source_file_ref;
    std::string expected_package_digest;
    std::string acceptance_plan_id;
};

// The template root and the identity an acceptance serves.
struct Binding {
    std::filesystem::path template_root;
    mcp_editable_config::TemplateMaintenanceIdentity identity;
};

// Commits the previews that are not accepted and need a consent; none selected is a success without a request.
// "template.package.connector_confirmation_required" when there are some and `allow_confirmation` is false.
[[nodiscard]] std::expected<void, std::string> admit(std::vector<Preview> const& previews, bool allow_confirmation,
    std::vector<AdmissionEntry> const& entries, TemplateGateway const& gateway, Binding const& binding);

} // namespace connectors::acceptance

// The acceptance against the Gateway given: every connector dependency of the folder's manifest, or only
// `dependency_id` when given. A folder without "template-dependencies.json" has nothing to accept.
[[nodiscard]] std::expected<void, std::string> accept_connectors_through(TemplateGateway const& gateway,
    std::filesystem::path const& template_dir, bool allow_confirmation,
    std::optional<std::string_view> dependency_id = std::nullopt);

// Admits the connector dependencies of a verified template folder (only `dependency_id` when given).
[[nodiscard]] std::expected<void, std::string> accept_template_connector_packages_for(shell::AppHandle& app,
    std::filesystem::path const& template_dir, bool allow_confirmation,
    std::optional<std::string_view> dependency_id = std::nullopt);

// All the connector dependencies of the folder.
[[nodiscard]] std::expected<void, std::string> accept_template_connector_packages(
    shell::AppHandle& app, std::filesystem::path const& template_dir, bool allow_confirmation);

} // namespace template_package_broker
