// The log component of every record the identity and usage service calls leave.
#pragma once

#include <string_view>

namespace auth_corvenath {

inline constexpr std::string_view LOG_COMPONENT = "corvenath-auth";

} // namespace auth_corvenath
