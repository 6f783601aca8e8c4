// The constant exact-match index of the embedded asset table and of the per-page policy hashes: a keyed
// SipHash-1-3 (128-bit) of the key picks a displacement pair, and the pair places the key in a slot of its own.
// The builder is used by the asset-table generator at build time and by tests that inject small tables.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

struct Displacement {
    std::uint32_t d1 { 0 };
    std::uint32_t d2 { 0 };
};

// The three 32-bit words a key contributes to the lookup: g picks the pair, f1 and f2 place the key.
struct KeyHashes {
    std::uint32_t g { 0 };
    std::uint32_t f1 { 0 };
    std::uint32_t f2 { 0 };
};

// SipHash-1-3 of the key's bytes under the 128-bit key (0, hash_key).
[[nodiscard]] KeyHashes hash_index_key(std::uint64_t hash_key, std::string_view key);

// The slot of a key; both counts must be non-zero.
[[nodiscard]] std::size_t index_slot(
    KeyHashes const& hashes, std::span<Displacement const> displacements, std::size_t entry_count);

// The entry whose `key` member equals the requested key byte for byte, or null.
template <class Entry>
[[nodiscard]] Entry const* find_indexed(std::uint64_t hash_key, std::span<Displacement const> displacements,
    std::span<Entry const> entries, std::string_view key)
{
    if (entries.empty() || displacements.empty())
        return nullptr;
    Entry const& entry = entries[index_slot(hash_index_key(hash_key, key), displacements, entries.size())];
    return entry.key == key ? &entry : nullptr;
}

struct PerfectHashIndex {
    std::uint64_t hash_key { 0 };
    std::vector<Displacement> displacements {};
    // slot_of_key[i] is the slot of the i-th key given to the builder.
    std::vector<std::size_t> slot_of_key {};
};

// Finds a hash key and displacements that give every key its own slot. The search is deterministic, so a
// rebuild from the same keys yields the same index. Fails on duplicate keys.
[[nodiscard]] std::expected<PerfectHashIndex, std::string> build_perfect_hash_index(
    std::span<std::string_view const> keys);

} // namespace app_context
