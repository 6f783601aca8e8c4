/*
 * Gathers the configuration, package information, permissions, icon and scripts into one record
 * around the caller's asset provider. The two steps that can fail run first, and the first error
 * is returned unchanged.
 */
#include "core/context/app_context.h"

#include "core/context/global_api_scripts.h"

namespace app_context {

std::expected<AppContext, std::string> build_app_context(AssetProvider assets)
{
    auto config = generated_config();
    if (!config)
        return std::unexpected(std::move(config.error()));
    auto package = generated_package_info();
    if (!package)
        return std::unexpected(std::move(package.error()));

    // Designated initializers must follow the declaration order of AppContext, so reordering its
    // fields means reordering these.
    return AppContext {
        .config = std::move(*config),
        .assets = assets,
        .default_window_icon = default_window_icon(),
        .package = std::move(*package),
        .permissions = generated_permission_set(),
        .global_api_scripts = global_api_scripts(),
    };
}

} // namespace app_context
