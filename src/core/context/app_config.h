// The configuration record of the generated application context: identity, the one configured window, the
// security switches, the build and packaging settings and the plugin settings. Every value is fixed when the
// program is built; the record is built once at start-up and read-only afterwards, from any thread.
#pragma once

#include "core/context/dev_server_url.h"
#include "core/context/semantic_version.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app_context {

// One window the shell creates when its event loop starts. Settings not listed keep the shell's defaults.
struct WindowConfig {
    std::string label { "main" };
    // A page of the embedded assets, resolved against the application origin.
    std::string url { "index.html" };
    std::string title {};
    // Sizes in logical pixels.
    double width { 800 };
    double height { 600 };
    std::optional<double> min_width {};
    std::optional<double> min_height {};
    std::optional<double> max_width {};
    std::optional<double> max_height {};
    std::optional<double> x {};
    std::optional<double> y {};
    bool center { false };
    bool create { true };
    bool visible { true };
    bool focus { true };
    bool focusable { true };
    bool decorations { true };
    bool shadow { true };
    bool resizable { true };
    bool maximizable { true };
    bool minimizable { true };
    bool closable { true };
    bool fullscreen { false };
    bool maximized { false };
    bool transparent { false };
    bool always_on_top { false };
    bool always_on_bottom { false };
    bool visible_on_all_workspaces { false };
    bool skip_taskbar { false };
    bool content_protected { false };
    bool drag_drop_enabled { true };
    bool use_https_scheme { false };
    bool incognito { false };
    bool zoom_hotkeys_enabled { false };
    bool browser_extensions_enabled { false };
    bool javascript_disabled { false };
    bool general_autofill_enabled { true };
};

// How pages reach the backend: "brownfield" calls it directly, without an isolation frame.
enum class IsolationPattern { Brownfield };

struct SecurityConfig {
    std::optional<std::string> csp {};
    std::optional<std::string> dev_csp {};
    bool freeze_prototype { false };
    // Off: the asset handler completes the script and style directives of every HTML response.
    bool dangerous_disable_asset_csp_modification { false };
    bool asset_protocol_enabled { false };
    std::vector<std::string> asset_protocol_scope {};
    IsolationPattern pattern { IsolationPattern::Brownfield };
    // Extra headers of every asset response, in order.
    std::vector<std::pair<std::string, std::string>> headers {};
};

struct AppSection {
    std::vector<WindowConfig> windows {};
    SecurityConfig security {};
    // Every page gets the shell's script API and the plugin APIs as one global object.
    bool with_global_script_api { true };
};

struct BuildSection {
    DevServerUrl dev_url {};
    std::string frontend_dist {};
    bool remove_unused_commands { false };
};

struct BundleSection {
    std::vector<std::string> icon {};
};

struct AppConfig {
    std::string product_name {};
    std::string version {};
    std::string identifier {};
    AppSection app {};
    BuildSection build {};
    BundleSection bundle {};
    // Plugin name to its settings.
    Json plugins = Json::object();
};

struct PackageInfo {
    std::string name {};
    SemanticVersion version {};
    std::string authors {};
    std::string description {};
    // The short program name.
    std::string crate_name {};
};

// The fixed address of the development server, parsed when the configuration is built.
inline constexpr std::string_view DEV_SERVER_URL = "http://localhost:1420/";

// The configuration; fails only if the fixed development-server address does not parse.
[[nodiscard]] std::expected<AppConfig, std::string> generated_config();

// The package information; fails only if the fixed version does not parse.
[[nodiscard]] std::expected<PackageInfo, std::string> generated_package_info();

} // namespace app_context
