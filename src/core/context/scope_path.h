// Lexical path handling for file-system scope checks. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// The components of an absolute path with "." and empty components dropped and ".." resolved against the
// component before it ("/" stays "/"); nothing for a relative path. "/a/./b/../c/" -> {"a", "c"}.
[[nodiscard]] std::optional<std::vector<std::string>> absolute_path_components(std::string_view path);

// The components written back as an absolute path: {"a", "c"} -> "/a/c", {} -> "/".
[[nodiscard]] std::string join_absolute_path(std::vector<std::string> const& components);

} // namespace app_context
