// The marketplace install of a downloaded v2 package over the installed template folder. It runs on one blocking
// worker under the process-wide install lock (installs of any templates run one after another) and under an
// "install" maintenance the caller began: re-validates the request, recovers a leftover install journal, takes the
// baseline of the installed tree, verifies and extracts the archive beside the template folder, admits its
// connector packages, lets the caller re-check the install with the marketplace service, then commits the tree
// through the journaled replacement and marks the maintenance settled. Every stage is traced.
//
// Nothing in the template folder changes before the marker says "mutating" with its recovery proof; the
// verification folder is removed whatever happens; the staged partial stays only while a journal still names it.
#pragma once

#include "support/json.h"
#include "support/poisonable_mutex.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/installed/installed_tree.h"
#include "template_package_broker/maintenance/maintenance_guard.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shell {
class AppHandle;
}

namespace template_package_broker {

// The process-wide install lock (INSTALL): held for a whole install, and by the saved-copy dependency merge so it
// never swaps a folder an install is replacing.
using InstallLock = PoisonableMutex<std::monostate>;
[[nodiscard]] InstallLock& install_lock();

// The install's answer; compact JSON with the keys in this order.
struct InstalledEnterpriseTemplatePackage {
    std::string template_id;
    std::string template_instance_id;
    std::string file_path; // the installed TEMPLATE.md, as text (ill-formed bytes become U+FFFD)
    std::string template_markdown;
    Json dependency_manifest;

    [[nodiscard]] OrderedJson to_json() const;
};

// What the interface asked for and what it was shown of the installed copy.
struct DownloadedPackageInstall {
    std::filesystem::path archive;
    std::string template_id;
    std::string expected_package_digest;             // "sha256:" + 64 lower-case hexadecimal digits
    std::string expected_dependency_manifest_digest; // likewise
    Json local_metadata = Json::object();
    std::optional<std::filesystem::path> existing_file_path;
    std::optional<std::string> expected_template_markdown;
    std::vector<ExpectedInstallFile> expected_dependencies;
    std::optional<std::uint64_t> expected_modified_at;
    std::optional<std::string> expected_existing_tree_digest;
    bool allow_connector_confirmation = false;
};

// Asks the marketplace service once more whether this install may go ahead; blocks until it knows.
using RemoteInstallRecheck = std::function<std::expected<void, std::string>()>;
// Admits the connector packages of the verified folder, with or without the user's consent allowed.
using ConnectorAdmission = std::function<std::expected<void, std::string>(std::filesystem::path const&, bool)>;

// The Gateway-backed checks the install needs; tests put their own in.
struct EnterpriseInstallPorts {
    ConnectorVerifier connector_verifier;
    SkillVerifier skill_verifier;
    ConnectorAdmission admit_connectors;
};

// The application's connector and skill verifiers and its connector admission.
[[nodiscard]] EnterpriseInstallPorts enterprise_install_ports(shell::AppHandle& app);

// The whole install; the installed package or the first error text (see the header comment for the order).
[[nodiscard]] std::expected<InstalledEnterpriseTemplatePackage, std::string> install_downloaded_v2_package_with_metadata(
    EnterpriseInstallPorts const& ports, DownloadedPackageInstall const& request, TemplateMaintenanceGuard const& guard,
    RemoteInstallRecheck const& recheck);

// Stages the verified folder as a new tree beside `target` (with the metadata and instance files), records the
// recovery proof in the marker and swaps it in under the install journal. The verified folder is moved by its name
// in its held parent, not copied: it lies beside `target` and is the install's own claimed entry, to be removed
// once the install ends. The staged tree is flushed to disk once, before the marker and the journal name it.
[[nodiscard]] std::expected<InstalledEnterpriseTemplatePackage, std::string> commit_enterprise_package(
    WorkEntry const& source, std::filesystem::path const& target, std::string const& template_id,
    std::string const& package_digest, Json const& local_metadata, InstallBaseline const& expectation,
    std::string const& template_instance_id, TemplateMaintenanceGuard const& guard);

// Whether the tree at `tree` is still the one the baseline saw: no authoring transaction, and either nothing there
// (a first install) or the same tree digest and checked-file time. "template.package.install_conflict" otherwise.
[[nodiscard]] std::expected<void, std::string> commit_enterprise_package_check(
    InstallBaseline const& expectation, std::filesystem::path const& tree);

} // namespace template_package_broker
