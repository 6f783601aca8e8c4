// The shapes of the embedded interface data: the Brotli-compressed asset table with its index, and the
// content-security-policy hash sources. The generated instances (ASSET_TABLE and the hash lists) live in the
// program's constant data and never change; tests build small tables of the same shape.
#pragma once

#include "core/context/perfect_hash.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace app_context {

// One file of the interface: its key ("/index.html", "/assets/index-AbC12_-x.js") and one complete Brotli stream.
struct AssetEntry {
    std::string_view key {};
    std::span<std::uint8_t const> stored {};
};

// The entries in slot order with the index that finds them.
struct AssetTable {
    std::uint64_t hash_key { 0 };
    std::span<Displacement const> displacements {};
    std::span<AssetEntry const> entries {};
};

enum class CspHashKind { Script, Style };

// A hash source as it goes into the policy: "'sha256-" + Base64 of the SHA-256 digest + "'".
struct CspHashSource {
    CspHashKind kind { CspHashKind::Script };
    std::string_view source {};

    friend bool operator==(CspHashSource const&, CspHashSource const&) = default;
};

// The hash sources of one page, keyed by the page's asset key.
struct CspPageEntry {
    std::string_view key {};
    std::span<CspHashSource const> sources {};
};

struct CspPageTable {
    std::uint64_t hash_key { 0 };
    std::span<Displacement const> displacements {};
    std::span<CspPageEntry const> entries {};
};

} // namespace app_context
