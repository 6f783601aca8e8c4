/*
 * Turns a request path into an ordered list of candidate keys and returns the first one the
 * provider can deliver.
 */
#include "core/context/asset_resolution.h"

#include "core/context/request_path.h"
#include "support/str_cat.h"

#include <array>

namespace app_context {

std::expected<ResolvedAsset, std::string> resolve_asset(AssetProvider const& assets, std::string_view request_path)
{
    // For "/" this leaves an empty path, which becomes "index.html" below; "/settings/profile/"
    // ends up as "settings/profile".
    if (request_path.ends_with('/'))
        request_path.remove_suffix(1);
    std::string path = percent_decode_path(request_path);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    // The order is the priority: "settings/profile" is tried as itself, then
    // "settings/profile.html", "settings/profile/index.html" and last "index.html". The entry
    // document must stay last, or it would hide the more exact matches.
    std::array<std::string, 4> const candidates { path, path + ".html", path + "/index.html", "index.html" };
    for (auto const& candidate : candidates) {
        std::string key = make_asset_key(candidate);
        if (auto bytes = assets.lookup_asset(key))
            return ResolvedAsset { .key = std::move(key), .bytes = std::move(*bytes) };
    }
    return std::unexpected(str_cat("asset not found: ", path));
}

} // namespace app_context
