// The marketplace install command: one template package the user picked, from the usage service into the
// signed-in identity's template root. Seven stages in order, each traced: admission (request checks, the marker
// look and the Gateway's "template.maintenance.check"), download, pre-flight on the staged archive, maintenance
// start, verification and install under the maintenance (with the service re-check before the commit),
// maintenance end (and the connector check, not awaited), receipt. The signed-in identity is compared at every
// stage boundary, so a sign-in switch during a long download never installs into another identity's tree.
// Blocks its thread throughout (a blocking-pool thread: the re-check callback needs one). Tokens reach no log
// record, trace or error text.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "support/json.h"
#include "template_package_broker/installed/installed_tree.h"
#include "template_package_broker/maintenance/maintenance_guard.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {
class Runtime;
}

namespace template_package_broker {

// The checks before any download: a valid target, the signed-in user and company as expected, no maintenance
// marker, and the Gateway's consent to an install of the target ("template.maintenance.check"); the identity
// and the root must not have moved meanwhile. The identity captured, or the first error.
[[nodiscard]] std::expected<TemplateMaintenanceIdentity, std::string> check_template_install_admission(
    TemplateControlPort const& control, std::string_view target_template_id, std::string_view expected_user,
    std::string_view expected_company);

} // namespace template_package_broker

namespace auth_corvenath {

struct TemplatePackageInstallRequest {
    std::optional<std::string> base = {};
    std::string token = {};
    std::string path = {};
    std::string target_template_id = {};
    std::string expected_sha256 = {};
    std::string expected_package_digest = {};
    std::string expected_dependency_manifest_digest = {};
    Json local_metadata = nullptr;
    std::optional<std::string> existing_file_path = {};
    std::optional<std::string> expected_template_markdown = {};
    std::vector<template_package_broker::ExpectedInstallFile> expected_dependencies = {};
    std::optional<std::uint64_t> expected_modified_at = {};
    std::optional<std::string> expected_existing_tree_digest = {};
    bool allow_connector_confirmation = false;
    std::optional<ForwardedHeaders> headers = {};
    std::optional<std::string> execution_id = {};
};

// The installed record ({templateId, templateInstanceId, filePath, templateMarkdown, dependencyManifest}), or
// the first error text.
[[nodiscard]] std::expected<OrderedJson, std::string> corvenath_tovrel_template_package_install_v2(
    template_package_broker::MaintenancePort const& port, runtime::Runtime& runtime,
    std::optional<std::string> const& app_cache, TemplatePackageInstallRequest request);

} // namespace auth_corvenath
