// The navigation guard of the main web view: the embedded interface may move within the application's own
// origin; web, mail and telephone addresses go to the system's handlers instead; everything else is refused.
// Other web views navigate freely. The hook runs on the event-loop thread and never blocks it: the hand-off
// runs on the blocking pool and logs its outcome there.
#pragma once

#include "shell/app_builder.h"

#include <expected>
#include <functional>
#include <string>

namespace navigation_guard {

inline constexpr std::string_view PLUGIN_NAME = "main-navigation-guard";

// Opens an address with the system's handler for its scheme; blocking.
using ExternalOpener = std::function<std::expected<void, std::string>(std::string const& url)>;

enum class NavigationAction { Allow, HandOff, Refuse };

// The rule alone: what the main window does with the address.
[[nodiscard]] NavigationAction main_navigation_action(std::optional<shell::UrlParts> const& parts);

// The verdict for one navigation; logs refusals at once and hand-offs when they are done.
[[nodiscard]] shell::NavigationVerdict decide_navigation(shell::AppHandle& app, shell::NavigationRequest const& request,
                                                         ExternalOpener const& opener);

// The guard as a navigation plugin; without an opener it hands addresses to xdg-open.
[[nodiscard]] shell::NavigationPlugin main_navigation_guard_plugin(ExternalOpener opener = {});

} // namespace navigation_guard
