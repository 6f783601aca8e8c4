// The broker's shared state: the registry of managed packages (verified packages staged in the application cache
// under an opaque "mpr" reference for 30 minutes), registered once at start-up and looked up by type. Each
// registry has its own mutex and no code holds two. Entries live only in memory; after a restart the registry is
// empty and folders left in the cache are not reclaimed here.
#pragma once

#include "core/bridge/command_spec.h"
#include "support/json.h"
#include "support/poisonable_mutex.h"
#include "template_package_broker/preview/connector_preview_cache.h"
#include "template_package_broker/publishing/chunk_read_ahead.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace template_package_broker {

// A staged package as the interface and the Gateway see it.
struct ManagedTemplatePackage {
    std::string managed_package_ref {};
    std::uint64_t format_version { 2 };
    std::string package_digest {};
    std::string dependency_manifest_digest {};
    std::uint64_t file_count { 0 };
    std::uint64_t extracted_bytes { 0 };
};

// The six camelCase keys in their declared order (managedPackageRef first, extractedBytes last).
[[nodiscard]] OrderedJson to_json(ManagedTemplatePackage const& package);

struct ManagedPackage {
    std::filesystem::path staged_dir {};
    ManagedTemplatePackage package {};
    std::uint64_t expires_at_ms { 0 };
};

inline constexpr std::uint64_t MANAGED_PACKAGE_LIFETIME_MS = 1'800'000;

// A package built for publishing, as the interface sees it.
struct PreparedTemplatePackageUpload {
    std::string upload_ref {}; // "publish_" + 32 lower-case hexadecimal digits
    std::string file_name {};
    std::uint64_t size_bytes { 0 };
    std::string sha256 {}; // 64 lower-case hexadecimal digits, no prefix
    std::string package_digest {};
    std::string dependency_manifest_digest {};
};

// The six camelCase keys in their declared order (uploadRef first, dependencyManifestDigest last).
[[nodiscard]] OrderedJson to_json(PreparedTemplatePackageUpload const& upload);

struct PreparedPublishPackage {
    std::filesystem::path archive_path {};
    PreparedTemplatePackageUpload upload {};
    std::uint64_t expires_at_ms { 0 };
};

inline constexpr std::uint64_t PREPARED_PUBLISH_LIFETIME_MS = 1'800'000;

class TemplatePackageBrokerState {
public:
    static constexpr StateType STATE_TYPE = StateType::TemplatePackageBrokerState;

    PoisonableMutex<std::map<std::string, ManagedPackage>> managed_packages;
    PoisonableMutex<std::map<std::string, PreparedPublishPackage>> prepared_uploads;
    PoisonableMutex<preview::connector_preview::Cache> connector_preview_cache;
    ChunkReadAhead publish_chunk_read_ahead; // of the prepared upload being sent
};

// Drops every managed package whose expiry lies before `now_ms`, then deletes each dropped one's folder (only a
// folder below one named "staged", deletion errors ignored); then the same for prepared uploads, deleting each
// dropped one's operation folder and forgetting what was read ahead of it. Never fails: an unusable registry lock ends the sweep.
void cleanup_expired_managed(TemplatePackageBrokerState& state, std::uint64_t now_ms);

} // namespace template_package_broker
