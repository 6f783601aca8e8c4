/*
 * Keeps snapshots in memory for a limited time, bounded by a number of entries and a total of
 * bytes. A lookup first clears out expired entries and those of another identity, and an insertion
 * makes room by dropping whichever entry expires soonest. Nothing here locks, so the caller must
 * hold the cache's mutex.
 */
#include "template_package_broker/preview/connector_preview_cache.h"

#include <limits>

namespace template_package_broker::preview::connector_preview {

std::uint64_t weight_of(Snapshot const& snapshot)
{
    std::uint64_t weight = snapshot.dependency_manifest.size();
    for (auto const& [path, bytes] : snapshot.contents)
        weight += bytes.size();
    return weight;
}

SharedSnapshot Cache::reusable(CacheKey const& key, std::string_view digest, std::uint64_t now)
{
    // An entry is already gone at the very millisecond of its expiry.
    std::erase_if(m_entries, [&](auto const& entry) {
        return !(entry.first.identity == key.identity) || entry.second.expires_at_ms <= now;
    });
    auto const found = m_entries.find(key);
    if (found == m_entries.end() || found->second.snapshot->digest != digest)
        return nullptr;
    return found->second.snapshot;
}

std::uint64_t Cache::total_weight() const
{
    std::uint64_t total = 0;
    for (auto const& [key, entry] : m_entries)
        total += entry.weight;
    return total;
}

void Cache::evict_soonest()
{
    auto soonest = m_entries.begin();
    for (auto at = m_entries.begin(); at != m_entries.end(); ++at) {
        if (at->second.expires_at_ms < soonest->second.expires_at_ms)
            soonest = at;
    }
    if (soonest != m_entries.end())
        m_entries.erase(soonest);
}

void Cache::insert(CacheKey const& key, SharedSnapshot snapshot, std::uint64_t now)
{
    m_entries.erase(key);
    if (!snapshot)
        return;
    auto const weight = weight_of(*snapshot);
    // Refused before others are evicted for it, though the key's old entry is already erased.
    if (weight > MAX_CACHE_WEIGHT)
        return;
    // Saturates at the largest value, since a wrapped sum would lie in the past.
    auto const expires = now > std::numeric_limits<std::uint64_t>::max() - CACHE_ENTRY_LIFETIME_MS
        ? std::numeric_limits<std::uint64_t>::max()
        : now + CACHE_ENTRY_LIFETIME_MS;
    while (true) {
        if (m_entries.size() >= MAX_CACHE_ENTRIES) {
            evict_soonest();
            continue;
        }
        // Each other round drops one entry, and an emptied cache takes any weight that passed the
        // check above.
        if (m_entries.empty() || total_weight() + weight <= MAX_CACHE_WEIGHT) {
            m_entries.emplace(key, Entry { expires, std::move(snapshot), weight });
            return;
        }
        evict_soonest();
    }
}

} // namespace template_package_broker::preview::connector_preview
