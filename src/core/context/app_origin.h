// The application's own origin: the custom scheme under which the shell serves the embedded interface.
// Constants; any thread.
#pragma once

#include <string_view>

namespace app_context {

// The scheme word that names the shell's custom scheme.
inline constexpr std::string_view APP_SCHEME = "kelvo";
// Every request the shell hands to the asset handler is written in this form.
inline constexpr std::string_view CUSTOM_SCHEME_ORIGIN = "kelvo://localhost";
// The host under which web views that cannot register a scheme address the same content over "http".
inline constexpr std::string_view APP_ORIGIN_HOST = "kelvo.localhost";
inline constexpr std::string_view APP_HTTP_ORIGIN = "http://kelvo.localhost";

} // namespace app_context
