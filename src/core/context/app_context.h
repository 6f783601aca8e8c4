// The generated application context: the immutable record that start-up builds once, on the context-creation
// thread, and hands to the shell, which owns it until the process ends. It reads no file, setting or
// environment variable: every value is fixed when the program is built. Read-only after start-up, so any
// thread may read it without locks.
#pragma once

#include "core/context/app_config.h"
#include "core/context/asset_provider.h"
#include "core/context/permission_set.h"
#include "core/context/window_icon.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace app_context {

struct AppContext {
    AppConfig config {};
    AssetProvider assets;
    // Given to every window that names no icon of its own, and the tray's image. There is no separate
    // application icon and no configured tray icon.
    IconImage default_window_icon {};
    PackageInfo package {};
    PermissionSet permissions {};
    // The start-up scripts of the global script API, in order.
    std::span<std::string_view const> global_api_scripts {};
};

// Builds the context around the asset provider that start-up passes in (normally AssetProvider::embedded()).
// Fails only if the fixed development-server address or version does not parse; start-up then ends the
// process with exit code 101.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context(AssetProvider assets);

} // namespace app_context
