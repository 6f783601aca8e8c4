// kelvo-asset-probe: serves requests from the embedded interface table exactly as the window shell would, and
// prints what each answer holds. Without arguments it probes a fixed set of requests:
//   kelvo-asset-probe
//   kelvo-asset-probe kelvo://localhost/ kelvo://localhost/assets/missing.png
#include "core/context/app_context.h"
#include "core/context/app_request.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

// The entry document, its fallbacks, and every kind of file the table holds, each requested once.
std::vector<std::string> default_requests(app_context::AppContext const& context)
{
    std::vector<std::string> uris {
        "kelvo://localhost/",
        "kelvo://localhost/index.html",
        "kelvo://localhost/settings/profile",
        "kelvo://localhost/missing.svg",
    };
    for (auto const& entry : context.assets.list_assets()) {
        if (entry.key == "/index.html")
            continue;
        uris.push_back(std::string("kelvo://localhost") + std::string(entry.key) + "?v=1#top");
    }
    return uris;
}

void print_response(std::string const& uri, app_context::AppResponse const& response)
{
    std::cout << uri << "\n  status " << response.status << "\n";
    for (auto const& [name, value] : response.headers)
        std::cout << "  " << name << ": " << value << "\n";
    std::cout << "  body " << response.body.size() << " bytes\n";
}

} // namespace

int main(int argc, char** argv)
{
    auto context = app_context::build_app_context(app_context::AssetProvider::embedded());
    if (!context) {
        std::cerr << "kelvo-asset-probe: the generated context could not be built: " << context.error() << "\n";
        return 1;
    }
    std::vector<std::string> uris(argv + 1, argv + argc);
    if (uris.empty())
        uris = default_requests(*context);
    for (auto const& uri : uris)
        print_response(uri, app_context::serve_app_request(*context, { .uri = uri }));
    return 0;
}
