// From a request path to the asset that answers it, with the fallbacks that let the interface's own routes
// (such as /settings/profile) load the entry document. Pure over the provider; any thread.
#pragma once

#include "core/context/asset_provider.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

struct ResolvedAsset {
    std::string key {};
    std::vector<std::uint8_t> bytes {};
};

// Strips one trailing "/", percent-decodes, takes "index.html" for an empty path, then tries the path, the path
// + ".html", the path + "/index.html" and "index.html". Fails with "asset not found: " + the decoded path.
[[nodiscard]] std::expected<ResolvedAsset, std::string> resolve_asset(
    AssetProvider const& assets, std::string_view request_path);

} // namespace app_context
