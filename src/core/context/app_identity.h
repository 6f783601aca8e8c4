// The application's identity and build settings, fixed when the program is built and read
// without locks from any thread.
#pragma once

#include <string_view>

namespace app_context {

inline constexpr std::string_view PRODUCT_NAME = "Kelvo-Enterprise";
inline constexpr std::string_view VERSION = "3.14.0";
inline constexpr std::string_view DESCRIPTION = "Kelvo Desktop \u2014 AI Chat & Code Assistant";
inline constexpr std::string_view SHORT_NAME = "kelvo";
// The reverse-DNS identifier names the single-instance socket and the application's own folders.
inline constexpr std::string_view IDENTIFIER = "com.kelvo.desktop";

#ifndef KELVO_EDITION
#define KELVO_EDITION "enterprise"
#endif
#ifndef KELVO_ENVIRONMENT
#define KELVO_ENVIRONMENT "prod"
#endif

// Build settings: "enterprise", "biz" or "business" mean the enterprise edition; "prod" or
// "production" the production environment, anything else the test environment.
inline constexpr std::string_view EDITION_SETTING = KELVO_EDITION;
inline constexpr std::string_view ENVIRONMENT_SETTING = KELVO_ENVIRONMENT;

constexpr bool is_enterprise_edition()
{
    return EDITION_SETTING == "enterprise" || EDITION_SETTING == "biz" || EDITION_SETTING == "business";
}

constexpr bool is_production_environment()
{
    return ENVIRONMENT_SETTING == "prod" || ENVIRONMENT_SETTING == "production";
}

} // namespace app_context
