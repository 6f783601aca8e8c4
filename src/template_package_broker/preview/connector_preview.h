// One connector dependency of an installed template turned into an immutable snapshot held in memory: read once,
// hashed, verified by the Gateway, compared again with the template on disk before anything is shown or handed
// on. Verified snapshots are kept five minutes (connector_preview_cache.h). The snapshot is written out either
// into a scratch folder for the verification (removed at once) or into a configuration folder that lives as long
// as its ConfigurationSource. Both live in home/"template-package-broker"/"connector-preview" (0700), the files
// in them 0600, created new and never through a link.
// Blocking file work and Gateway waits on the caller's worker; the cache lock is never held across either.
#pragma once

#include "support/poisonable_mutex.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/preview/connector_preview_cache.h"
#include "template_package_broker/preview/dependency_preview.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace file_system {
class HeldFolder;
}

namespace shell {
class AppHandle;
}

namespace template_package_broker {
class TemplatePackageBrokerState;
}

namespace template_package_broker::preview::connector_preview {

inline constexpr std::uint64_t MAX_DEPENDENCY_MANIFEST_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_INSTANCE_DESCRIPTOR_BYTES = 4'096;
inline constexpr std::uint64_t MAX_CONNECTOR_PACKAGE_BYTES = 157'286'400;
inline constexpr std::uint64_t MAX_CONNECTOR_SIDE_FILE_BYTES = 65'536;
inline constexpr std::string_view PREVIEW_CHANGED = "template.preview.changed";
inline constexpr std::string_view REF_INVALID = "template.package.ref_invalid";

using IdentityCheck = std::function<std::expected<void, std::string>()>;
using Clock = std::function<std::uint64_t()>;

// 1 to 128 ASCII letters, digits, "_" or "-".
[[nodiscard]] bool is_connector_dependency_id(std::string_view id);

// The folder's path's own metadata (a link not followed): nothing when it does not exist, else read_regular.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_regular(
    std::filesystem::path const& path, std::uint64_t cap);

// The snapshot of dependency `dependency_id` of `template_dir`; nothing when that dependency is not a connector.
[[nodiscard]] std::expected<std::optional<Snapshot>, std::string> capture(
    std::filesystem::path const& template_dir, std::string const& dependency_id);

// The minimal template tree of the snapshot in `folder`: its one-dependency manifest and the connector's files.
// `folder` is the tree's new, empty folder, held; every file below it is created new through it.
[[nodiscard]] std::expected<void, std::string> materialize(Snapshot const& snapshot, file_system::HeldFolder const& folder);

// The snapshot checked in a scratch folder of `work_folder` as any template tree is, `verifier` checking its
// connector package; the scratch folder is gone afterwards whatever the outcome.
[[nodiscard]] std::expected<void, std::string> verify(
    Snapshot const& snapshot, std::filesystem::path const& work_folder, ConnectorVerifier const& verifier);

struct SnapshotRequest {
    PoisonableMutex<Cache>& cache;
    std::filesystem::path template_dir;
    std::string dependency_id;
    mcp_editable_config::TemplateMaintenanceIdentity identity;
    std::optional<std::string> expected_digest;
    std::filesystem::path work_folder;
    ConnectorVerifier verifier;
    IdentityCheck identity_check;
    Clock clock; // Unix milliseconds; the system clock when empty
};

// A verified snapshot still equal to the template on disk: from the cache when an unchanged one is there, else
// captured and verified now. "template.preview.changed" when the expected digest differs or the template changed
// during the verification.
[[nodiscard]] std::expected<std::optional<SharedSnapshot>, std::string> snapshot(SnapshotRequest const& request);

// A verified snapshot written out for the Gateway to read. Dropping it removes its folder.
class ConfigurationSource {
public:
    ConfigurationSource(std::filesystem::path root, std::filesystem::path template_dir, std::string dependency_id,
        std::string digest);
    ConfigurationSource(ConfigurationSource&& other) noexcept;
    ConfigurationSource& operator=(ConfigurationSource&&) = delete;
    ConfigurationSource(ConfigurationSource const&) = delete;
    ~ConfigurationSource();

    // "template.package.install_conflict" once the template's dependency no longer has the digest written out.
    [[nodiscard]] std::expected<void, std::string> assert_current() const;

    [[nodiscard]] std::filesystem::path const& root() const { return m_root; }
    [[nodiscard]] std::string const& digest() const { return m_digest; }

private:
    std::filesystem::path m_root;
    std::filesystem::path m_template_dir;
    std::string m_dependency_id;
    std::string m_digest;
};

// The verified snapshot materialised in a "connector-configuration_<32 hex>" folder of the work folder.
// The request's expected digest is ignored. Nothing to configure is "template.package.manifest_invalid".
[[nodiscard]] std::expected<ConfigurationSource, std::string> prepare_configuration(SnapshotRequest const& request);

// The identity and template root read at the start, compared again: "template.package.identity_changed".
[[nodiscard]] IdentityCheck identity_and_root_check(
    mcp_editable_config::TemplateMaintenanceIdentity identity, std::filesystem::path root);

// home/"template-package-broker"/"connector-preview", or "template.package.stage_failed" without a home folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> work_folder();

} // namespace template_package_broker::preview::connector_preview
