/*
 * Builds and queries a table index in which each of n distinct keys owns one of n slots. Hashing a
 * key yields three words: one chooses a bucket and with it a displacement pair, the other two are
 * combined with that pair to give the slot. The builder tries hash keys in a fixed sequence until
 * every bucket has a pair that causes no collision. Building and lookup share the same hashing and
 * placing functions, so a change to either makes indexes built earlier unusable.
 */
#include "core/context/perfect_hash.h"

#include "support/siphash.h"
#include "support/str_cat.h"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <optional>
#include <unordered_set>

namespace app_context {

namespace {

// Keys per displacement pair: small buckets are quick to place, and 76 keys need 16 pairs.
constexpr std::size_t KEYS_PER_BUCKET = 5;
constexpr int MAX_HASH_KEY_ATTEMPTS = 1000;

// Advances the caller's state on each call, so every attempt gets a different hash key from the
// one seed.
std::uint64_t next_splitmix64(std::uint64_t& state)
{
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::size_t place(KeyHashes const& hashes, Displacement pair, std::size_t entry_count)
{
    // Unsigned 32-bit arithmetic that wraps on overflow, the same way in builder and lookup. With
    // the pair {1, 2}, f1 = 5, f2 = 3 and 7 entries: 2 + 5 * 1 + 3 = 10, slot 3.
    std::uint32_t const mixed = pair.d2 + hashes.f1 * pair.d1 + hashes.f2;
    return mixed % entry_count;
}

// Tries one hash key; answers the index or nothing when some bucket finds no free slots.
std::optional<PerfectHashIndex> try_hash_key(std::uint64_t hash_key, std::span<std::string_view const> keys)
{
    std::size_t const count = keys.size();
    // Rounded up, so a few keys still get a bucket: 11 keys give 15 / 5 = 3.
    std::size_t const bucket_count = (count + KEYS_PER_BUCKET - 1) / KEYS_PER_BUCKET;

    std::vector<KeyHashes> hashes;
    hashes.reserve(count);
    for (auto key : keys)
        hashes.push_back(hash_index_key(hash_key, key));

    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < count; ++i)
        buckets[hashes[i].g % bucket_count].push_back(i);

    // The fullest buckets go first, while most slots are still free.
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), std::size_t { 0 });
    // The stable sort keeps buckets of equal size in index order, which the repeatable result
    // depends on.
    std::stable_sort(order.begin(), order.end(),
        [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    PerfectHashIndex index { .hash_key = hash_key, .displacements = std::vector<Displacement>(bucket_count) };
    index.slot_of_key.assign(count, 0);
    std::vector<bool> taken(count, false);
    std::vector<std::size_t> trial;

    for (std::size_t bucket : order) {
        auto const& members = buckets[bucket];
        if (members.empty())
            continue;
        bool placed = false;
        // Tries up to count * count pairs and keeps the first under which all keys of the bucket
        // land on free, distinct slots.
        for (std::uint32_t d1 = 0; d1 < count && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < count && !placed; ++d2) {
                trial.clear();
                for (std::size_t member : members) {
                    std::size_t const slot = place(hashes[member], { d1, d2 }, count);
                    // A slot may be held by an earlier bucket or by another key of this same
                    // trial.
                    if (taken[slot] || std::find(trial.begin(), trial.end(), slot) != trial.end())
                        break;
                    trial.push_back(slot);
                }
                if (trial.size() != members.size())
                    continue;
                // Slots are marked only once the whole bucket fits, so a rejected pair leaves no
                // trace.
                for (std::size_t i = 0; i < members.size(); ++i) {
                    taken[trial[i]] = true;
                    index.slot_of_key[members[i]] = trial[i];
                }
                index.displacements[bucket] = { d1, d2 };
                placed = true;
            }
        }
        // Buckets already placed are not moved again; the caller starts afresh with another hash
        // key.
        if (!placed)
            return std::nullopt;
    }
    return index;
}

} // namespace

KeyHashes hash_index_key(std::uint64_t hash_key, std::string_view key)
{
    auto const hash = siphash::siphash13_128({ .k0 = 0, .k1 = hash_key }, key);
    return {
        .g = static_cast<std::uint32_t>(hash.h1 >> 32),
        .f1 = static_cast<std::uint32_t>(hash.h1),
        .f2 = static_cast<std::uint32_t>(hash.h2),
    };
}

std::size_t index_slot(KeyHashes const& hashes, std::span<Displacement const> displacements, std::size_t entry_count)
{
    assert(!displacements.empty() && entry_count != 0 && "an index places keys only into a non-empty table");
    // A key that is not in the table gets a slot as well, so the caller must compare the stored
    // key, as find_indexed does.
    Displacement const pair = displacements[hashes.g % displacements.size()];
    return place(hashes, pair, entry_count);
}

std::expected<PerfectHashIndex, std::string> build_perfect_hash_index(std::span<std::string_view const> keys)
{
    std::unordered_set<std::string_view> seen;
    for (auto key : keys) {
        // Equal keys hash alike under every hash key and could never be separated, so they are
        // refused before the search.
        if (!seen.insert(key).second)
            return std::unexpected(str_cat("duplicate index key: ", key));
    }
    // One zero pair keeps the displacement list non-empty although there is nothing to place.
    if (keys.empty())
        return PerfectHashIndex { .hash_key = 0, .displacements = { Displacement {} }, .slot_of_key = {} };

    std::uint64_t seed = 0x4b454c564f415353ULL;
    for (int attempt = 0; attempt < MAX_HASH_KEY_ATTEMPTS; ++attempt) {
        if (auto index = try_hash_key(next_splitmix64(seed), keys))
            return std::move(*index);
    }
    return std::unexpected(str_cat("no perfect hash index found for ", keys.size(), " keys"));
}

} // namespace app_context
