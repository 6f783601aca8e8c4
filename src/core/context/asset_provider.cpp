/*
 * Answers lookups of files and policy hashes from constant tables. Both lookups go through the
 * same index search, each with the hash key, displacements and entries of its own table; these
 * three belong together and must not be mixed between tables.
 */
#include "core/context/asset_provider.h"

#include "core/context/brotli_decode.h"
#include "core/context/embedded_assets.h"

namespace app_context {

AssetProvider AssetProvider::embedded()
{
    return AssetProvider(ASSET_TABLE, CSP_GLOBAL_HASHES, CSP_PAGE_HASHES);
}

std::optional<std::vector<std::uint8_t>> AssetProvider::lookup_asset(std::string_view key) const
{
    AssetEntry const* entry = find_indexed(m_table.hash_key, m_table.displacements, m_table.entries, key);
    if (!entry)
        return std::nullopt;
    // A stream that does not decode gives the same empty result as an unknown key, so callers
    // cannot tell the two apart.
    return brotli_decompress(entry->stored);
}

std::vector<CspHashSource> AssetProvider::page_csp_sources(std::string_view page_key) const
{
    std::vector<CspHashSource> sources(m_global_hashes.begin(), m_global_hashes.end());
    CspPageEntry const* page
        = find_indexed(m_page_hashes.hash_key, m_page_hashes.displacements, m_page_hashes.entries, page_key);
    if (page)
        sources.insert(sources.end(), page->sources.begin(), page->sources.end());
    return sources;
}

} // namespace app_context
