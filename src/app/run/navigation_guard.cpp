/*
 * Decides whether the main web view may load an address, from its parsed scheme, host and port.
 * The plugin's hook keeps the opener and passes each request to decide_navigation, which asks
 * main_navigation_action for the rule and turns the answer into a verdict. A refusal is logged on
 * the spot; a hand-off is denied in the web view too, while a background task opens the address
 * and logs how that went.
 */
#include "app/run/navigation_guard.h"

#include "core/context/app_origin.h"
#include "logging/log_writer.h"
#include "platform/shell_open.h"
#include "runtime/runtime.h"
#include "support/str_cat.h"

namespace navigation_guard {

NavigationAction main_navigation_action(std::optional<shell::UrlParts> const& parts)
{
    // Without parts there is no scheme or host to compare.
    if (!parts)
        return NavigationAction::Refuse;
    if (parts->scheme == "http" || parts->scheme == "https") {
        // An explicit port makes it another origin: the application's own host with port 8080 is
        // handed off, not loaded.
        if (parts->host == app_context::APP_ORIGIN_HOST && !parts->port)
            return NavigationAction::Allow;
        return NavigationAction::HandOff;
    }
    if (parts->scheme == app_context::APP_SCHEME) {
        // An address of our own scheme on any other host is never somebody else's page to open.
        if (parts->host == "localhost" && !parts->port)
            return NavigationAction::Allow;
        return NavigationAction::Refuse;
    }
    if (parts->scheme == "tel" || parts->scheme == "mailto")
        return NavigationAction::HandOff;
    // Schemes matched by no branch above end here, file and javascript among them.
    return NavigationAction::Refuse;
}

static std::string describe(std::optional<shell::UrlParts> const& parts)
{
    if (!parts)
        return "window=main protocol= host=";
    // Path and query stay out of this text, so they do not reach the log through it.
    return str_cat("window=main protocol=", parts->scheme, " host=", parts->host);
}

static std::expected<void, std::string> open_with_system(std::string const& url)
{
    return platform_shell::open_path(url);
}

shell::NavigationVerdict decide_navigation(shell::AppHandle& app, shell::NavigationRequest const& request,
                                           ExternalOpener const& opener)
{
    if (request.window_label != "main")
        return shell::NavigationVerdict::Allow;
    switch (main_navigation_action(request.parts)) {
    case NavigationAction::Allow:
        return shell::NavigationVerdict::Allow;
    case NavigationAction::Refuse:
        logging::log_with_level(logging::LogLevel::Warn, "desktop-app", "webview.navigation_blocked",
                                describe(request.parts));
        return shell::NavigationVerdict::Deny;
    case NavigationAction::HandOff:
        break;
    }
    // The task owns its opener, address and log text, since the references passed in may be gone
    // when it runs. An empty opener is replaced here, because calling an empty std::function
    // throws.
    app.runtime().spawn_blocking([opener = opener ? opener : ExternalOpener(open_with_system), url = request.url,
                                     subject = describe(request.parts)] {
        auto opened = opener(url);
        if (opened) {
            logging::log_with_level(logging::LogLevel::Info, "desktop-app", "webview.external_navigation_handoff",
                                    subject);
            return;
        }
        logging::log_with_level(logging::LogLevel::Warn, "desktop-app", "webview.external_navigation_open_failed",
                                str_cat(subject, " error=", opened.error()));
    });
    // The main web view never leaves the application's origin, whatever the hand-off does.
    return shell::NavigationVerdict::Deny;
}

shell::NavigationPlugin main_navigation_guard_plugin(ExternalOpener opener)
{
    return shell::NavigationPlugin { .name = std::string(PLUGIN_NAME),
        .on_navigation = [opener = std::move(opener)](shell::AppHandle& app, shell::NavigationRequest const& request) {
            return decide_navigation(app, request, opener);
        } };
}

} // namespace navigation_guard
