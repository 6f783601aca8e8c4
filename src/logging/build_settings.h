// The two build settings that name the per-user home folder. Both programs are built with the same values (the
// build passes KELVO_EDITION and KELVO_ENVIRONMENT to every target), so the desktop application and the
// desktop-action helper agree on the folder.
#pragma once

#include <string_view>

#ifndef KELVO_EDITION
#define KELVO_EDITION "enterprise"
#endif
#ifndef KELVO_ENVIRONMENT
#define KELVO_ENVIRONMENT "prod"
#endif

namespace logging {

inline constexpr std::string_view BUILD_EDITION = KELVO_EDITION;
inline constexpr std::string_view BUILD_ENVIRONMENT = KELVO_ENVIRONMENT;

} // namespace logging
