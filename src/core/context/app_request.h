// The handler of the application origin: every request a web view makes to the custom scheme is answered
// from the embedded asset table. The window shell calls serve_app_request for each request of its "kelvo"
// scheme and copies the response out; the handler itself touches no file and no network.
// Pure apart from the random source; any thread, requests may be served in parallel.
#pragma once

#include "core/context/app_origin.h"
#include "core/context/system_random.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_context {

struct AppContext;

struct AppRequest {
    // The full URI in custom-scheme form, e.g. "kelvo://localhost/assets/index-AbC12_-x.js?v=1".
    std::string_view uri {};
    // The origin of the page that asked, echoed in "Access-Control-Allow-Origin".
    std::string_view webview_origin { CUSTOM_SCHEME_ORIGIN };
};

using HttpHeader = std::pair<std::string, std::string>;

struct AppResponse {
    int status { 200 };
    // In the order they are to be sent.
    std::vector<HttpHeader> headers {};
    std::vector<std::uint8_t> body {};
};

// Status 200 with the asset's type, and for HTML the completed policy with fresh nonces in the body; status 500
// with "text/plain" and the error text when even the entry document is missing or the response cannot be made.
// Every response carries "Access-Control-Allow-Origin".
[[nodiscard]] AppResponse serve_app_request(
    AppContext const& context, AppRequest const& request, RandomSource random = system_random_u64);

} // namespace app_context
