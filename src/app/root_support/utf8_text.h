// Paths from the file system are bytes, while every text that crosses the bridge must be valid UTF-8.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace renderer_fs {

// The bytes as text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

} // namespace renderer_fs
