// What this build asks the release service for. The release service publishes only the Windows build, so the
// Linux program asks for it too: its metadata names the same release, which is all the check needs.
#pragma once

#include <string_view>

namespace updates {

inline constexpr std::string_view UPDATE_PLATFORM = "windows";
inline constexpr std::string_view UPDATE_ARCH = "x86_64";
inline constexpr std::string_view UPDATE_META_PLATFORM_WORD = "win";
inline constexpr std::string_view UPDATE_META_PLATFORM_SUFFIX = "-win.json";

} // namespace updates
