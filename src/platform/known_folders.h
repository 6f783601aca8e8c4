// The user's well-known folders (stands in for the Windows known-folder query): Desktop, Documents and Downloads
// from the XDG user-dirs file, else their usual names under $HOME; the profile folder is $HOME. A folder that does
// not exist is not reported. Reads the environment and the disk; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace known_folders {

enum class Folder { Desktop, Documents, Downloads };

[[nodiscard]] std::optional<std::filesystem::path> profile_folder();
[[nodiscard]] std::optional<std::filesystem::path> known_folder(Folder folder);

// The value of one `XDG_<NAME>_DIR="..."` line of a user-dirs text, with a leading "$HOME" expanded; none when the
// key is missing or its value is not a quoted absolute or $HOME-relative path.
[[nodiscard]] std::optional<std::filesystem::path> user_dir_from_text(std::string_view text, std::string_view key,
                                                                      std::filesystem::path const& home);

} // namespace known_folders
