#include "core/context/app_request.h"

#include "core/context/app_context.h"
#include "core/context/asset_resolution.h"
#include "core/context/content_security_policy.h"
#include "core/context/media_type.h"
#include "core/context/request_path.h"
#include "support/utf8.h"

namespace app_context {

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return { text.begin(), text.end() };
}

std::expected<AppResponse, std::string> asset_response(
    AppContext const& context, std::string_view request_path, RandomSource random, AppResponse response)
{
    auto asset = resolve_asset(context.assets, request_path);
    if (!asset)
        return std::unexpected(std::move(asset.error()));

    response.headers.emplace_back("Content-Type", std::string(media_type_of(asset->key, asset->bytes)));
    SecurityConfig const& security = context.config.app.security;
    if (!asset->key.ends_with(".html") || !security.csp) {
        response.body = std::move(asset->bytes);
        return response;
    }

    std::string page(asset->bytes.begin(), asset->bytes.end());
    auto completed = complete_page_policy(*security.csp, utf8::lossy(page),
        context.assets.page_csp_sources(asset->key), random,
        security.dangerous_disable_asset_csp_modification ? CspModification::Disabled : CspModification::Allowed);
    if (!completed)
        return std::unexpected(std::move(completed.error()));
    response.headers.emplace_back("Content-Security-Policy", std::move(completed->policy));
    response.body = bytes_of(completed->body);
    return response;
}

} // namespace

AppResponse serve_app_request(AppContext const& context, AppRequest const& request, RandomSource random)
{
    AppResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(request.webview_origin));
    for (auto const& header : context.config.app.security.headers)
        response.headers.push_back(header);

    std::vector<HttpHeader> const common = response.headers;
    auto served = asset_response(context, request_path_of(request.uri), random, std::move(response));
    if (served)
        return std::move(*served);

    AppResponse failure { .status = 500, .headers = common, .body = bytes_of(served.error()) };
    failure.headers.emplace_back("Content-Type", "text/plain");
    return failure;
}

} // namespace app_context
