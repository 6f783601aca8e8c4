// Writes the generated asset table as C++ source: constant data only, compiled into the context library.
// Build-time only.
#pragma once

#include "core/context/perfect_hash.h"

#include <cstdint>
#include <string>
#include <vector>

namespace asset_table {

struct StoredAsset {
    std::string key;
    std::vector<std::uint8_t> stored;
};

struct PageHashes {
    std::string key;
    std::vector<std::string> script_sources;
};

struct GeneratedTable {
    // In input order; the index says which slot each one takes.
    std::vector<StoredAsset> assets;
    app_context::PerfectHashIndex asset_index;
    std::vector<std::string> global_script_sources;
    std::vector<PageHashes> pages;
    app_context::PerfectHashIndex page_index;
    std::string build_nonce;
};

[[nodiscard]] std::string write_table_source(GeneratedTable const& table);

} // namespace asset_table
