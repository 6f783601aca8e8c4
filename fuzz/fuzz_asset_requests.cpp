// Every address a page asks of the "kelvo" scheme, against the table embedded in the program. The serving
// function answers every request (the entry document is the fallback), and only ever with an asset of the
// table: a spelling of "..", a percent escape or a back slash never reaches anything else.
#include "fuzz_check.h"

#include "core/context/app_context.h"
#include "core/context/app_request.h"
#include "core/context/asset_resolution.h"
#include "core/context/request_path.h"

#include <cstdint>
#include <string>

namespace {

std::expected<std::uint64_t, std::string> fixed_random() { return 42; }

app_context::AppContext const& context()
{
    static auto const* const CONTEXT =
        new app_context::AppContext(*app_context::build_app_context(app_context::AssetProvider::embedded()));
    return *CONTEXT;
}

bool in_table(std::string_view key)
{
    for (auto const& entry : context().assets.list_assets())
        if (entry.key == key)
            return true;
    return false;
}

std::string_view content_type(app_context::AppResponse const& response)
{
    for (auto const& [name, value] : response.headers)
        if (name == "Content-Type")
            return value;
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    // As a path on the scheme's origin, and as the whole address.
    for (std::string const& uri : {std::string(app_context::CUSTOM_SCHEME_ORIGIN) + std::string(text), std::string(text)}) {
        auto const path = app_context::request_path_of(uri);
        auto const key = app_context::make_asset_key(app_context::percent_decode_path(path));
        FUZZ_CHECK(key.starts_with('/'));
        FUZZ_CHECK(key.find("//") == std::string::npos && key.find('\\') == std::string::npos);
        FUZZ_CHECK(key.find("/./") == std::string::npos && !key.ends_with("/."));
        FUZZ_CHECK(app_context::make_asset_key(key) == key);

        auto const resolved = app_context::resolve_asset(context().assets, path);
        FUZZ_CHECK(resolved.has_value());
        FUZZ_CHECK(in_table(resolved->key));

        auto const response = app_context::serve_app_request(context(), {.uri = uri}, fixed_random);
        FUZZ_CHECK(response.status == 200);
        FUZZ_CHECK(!response.headers.empty() && response.headers.front().first == "Access-Control-Allow-Origin");
        FUZZ_CHECK(!content_type(response).empty());
        if (!resolved->key.ends_with(".html"))
            FUZZ_CHECK(response.body == resolved->bytes);
        else
            FUZZ_CHECK(content_type(response).starts_with("text/html") && !response.body.empty());
    }
    return 0;
}
