/*
 * Fills the configuration and package records from constants compiled into the program. The two
 * public functions do not depend on each other. Each parses the one constant that can be malformed
 * before it builds anything, so a caller gets either a complete record or the parser's error text.
 */
#include "core/context/app_config.h"

#include "core/context/app_identity.h"
#include "core/context/content_security_policy.h"

namespace app_context {

namespace {

WindowConfig main_window()
{
    // Fields not assigned here keep the defaults of WindowConfig: the window is visible and
    // resizable, and has no maximum size and no fixed position.
    WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = std::string(PRODUCT_NAME);
    window.width = 1280;
    window.height = 900;
    window.min_width = 960;
    window.min_height = 640;
    return window;
}

} // namespace

std::expected<AppConfig, std::string> generated_config()
{
    auto dev_url = parse_dev_server_url(DEV_SERVER_URL);
    if (!dev_url)
        return std::unexpected(std::move(dev_url.error()));

    AppConfig config;
    config.product_name = std::string(PRODUCT_NAME);
    // Stored as plain text without parsing; generated_package_info parses the same constant, so a
    // malformed version fails there and not here.
    config.version = std::string(VERSION);
    config.identifier = std::string(IDENTIFIER);
    config.app.windows.push_back(main_window());
    config.app.security.csp = std::string(CONTENT_SECURITY_POLICY);
    config.app.with_global_script_api = true;
    // The parsed address is moved out of the result, so dev_url must not be read after this line.
    config.build.dev_url = std::move(*dev_url);
    config.build.frontend_dist = "../dist";
    config.bundle.icon = { "icons/enterprise-icon.png", "icons/enterprise-icon.icns", "icons/enterprise-icon.ico" };
    // Wildcards of file-system scopes also match names that begin with a dot.
    config.plugins = Json::object({ { "fs", Json::object({ { "requireLiteralLeadingDot", false } }) } });
    return config;
}

std::expected<PackageInfo, std::string> generated_package_info()
{
    auto version = parse_semantic_version(VERSION);
    if (!version)
        return std::unexpected(std::move(version.error()));
    return PackageInfo {
        .name = std::string(PRODUCT_NAME),
        .version = std::move(*version),
        .authors = "",
        .description = std::string(DESCRIPTION),
        .crate_name = std::string(SHORT_NAME),
    };
}

} // namespace app_context
