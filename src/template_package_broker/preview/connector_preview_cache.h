// The in-memory cache of connector snapshots the Gateway has verified, so a preview or a staging of an unchanged
// connector within five minutes skips the Gateway's verification. A pure unit: no clock of its own (callers pass
// "now" in Unix milliseconds), no file work, no lock (the broker state keeps it behind its own mutex).
// Bounded to 16 entries and 32 MiB of content; one snapshot heavier than 32 MiB is never kept.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/import_baseline/import_baseline.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace template_package_broker::preview::connector_preview {

// One connector dependency of an installed template as read once and hashed; never changed once built.
struct Snapshot {
    std::string digest {};                             // "sha256:" + 64 lower-case hexadecimal digits
    std::vector<import_baseline::BaselineFile> files {}; // sorted by path, byte order
    std::string dependency_manifest {};                // {"dependencies":[entry],"schema_version":1}, compact
    std::map<std::string, std::string> contents {};    // "dependencies/<id>/<file>" -> bytes
};
using SharedSnapshot = std::shared_ptr<Snapshot const>;

struct CacheKey {
    mcp_editable_config::TemplateMaintenanceIdentity identity {};
    std::string template_dir {};
    std::string dependency_id {};

    [[nodiscard]] auto tied() const
    {
        return std::tie(identity.cloud_identity_revision, identity.cloud_external_user_id, identity.cloud_company_id,
            template_dir, dependency_id);
    }
    friend bool operator<(CacheKey const& a, CacheKey const& b) { return a.tied() < b.tied(); }
};

inline constexpr std::uint64_t MAX_CACHE_WEIGHT = 33'554'432;
inline constexpr std::size_t MAX_CACHE_ENTRIES = 16;
inline constexpr std::uint64_t CACHE_ENTRY_LIFETIME_MS = 300'000;

// The manifest's bytes plus every content's bytes (paths and file records do not count).
[[nodiscard]] std::uint64_t weight_of(Snapshot const& snapshot);

class Cache {
public:
    // Forgets every entry of another identity and every entry whose expiry is at or before `now`, then answers
    // the entry under `key` when its snapshot has `digest`.
    [[nodiscard]] SharedSnapshot reusable(CacheKey const& key, std::string_view digest, std::uint64_t now);

    // Replaces whatever `key` held, evicting the soonest expiring entries until the new one fits; a snapshot
    // over MAX_CACHE_WEIGHT is not stored at all. The entry lives CACHE_ENTRY_LIFETIME_MS from `now`.
    void insert(CacheKey const& key, SharedSnapshot snapshot, std::uint64_t now);

    [[nodiscard]] std::size_t size() const { return m_entries.size(); }
    [[nodiscard]] std::uint64_t total_weight() const;
    [[nodiscard]] bool contains(CacheKey const& key) const { return m_entries.contains(key); }

private:
    struct Entry {
        std::uint64_t expires_at_ms { 0 };
        SharedSnapshot snapshot {};
        std::uint64_t weight { 0 };
    };
    void evict_soonest();

    std::map<CacheKey, Entry> m_entries;
};

} // namespace template_package_broker::preview::connector_preview
