// The embedded asset provider that the generated context hands to the shell: decompressed lookups by asset key,
// the policy hash sources of a page and the raw table. It only refers to constant data, so copies are cheap.
// Immutable; every operation is read-only and may run on any thread at once.
#pragma once

#include "core/context/asset_table.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace app_context {

class AssetProvider {
public:
    AssetProvider(AssetTable table, std::span<CspHashSource const> global_hashes, CspPageTable page_hashes)
        : m_table(table)
        , m_global_hashes(global_hashes)
        , m_page_hashes(page_hashes)
    {
    }

    // The table the build generated from the interface folder.
    [[nodiscard]] static AssetProvider embedded();

    // The file's bytes, decompressed into a new buffer on every call (nothing is cached); nothing when the key
    // is not in the table or its stream does not decode.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const;

    // Every global hash source first, then those of the page when it has any.
    [[nodiscard]] std::vector<CspHashSource> page_csp_sources(std::string_view page_key) const;

    // Every key with its stored (compressed) bytes, in slot order.
    [[nodiscard]] std::span<AssetEntry const> list_assets() const { return m_table.entries; }

    // Called by the shell once it is set up; the embedded table needs nothing.
    void setup() const { }

private:
    AssetTable m_table;
    std::span<CspHashSource const> m_global_hashes;
    CspPageTable m_page_hashes;
};

} // namespace app_context
