// The interface bundle that the build compiled into the program (generated from the frontend folder by the
// asset-table generator). Constant data; any thread.
#pragma once

#include "core/context/asset_table.h"

#include <span>
#include <string_view>

namespace app_context {

extern AssetTable const ASSET_TABLE;
// Hash sources that go into the policy of every HTML page.
extern std::span<CspHashSource const> const CSP_GLOBAL_HASHES;
// Hash sources of single pages (their inline scripts).
extern CspPageTable const CSP_PAGE_HASHES;
// Identifies the embedded bundle in the log: digits, a hyphen, digits.
extern std::string_view const FRONTEND_BUILD_NONCE;

} // namespace app_context
