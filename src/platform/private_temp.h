// This user's private folder in the shared system temporary folder: <temp>/kelvo-<uid>, mode 0700. The system
// temporary folder is shared by every user, so a folder there that is a link, not a directory or not ours is
// refused rather than used. Touches the disk; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace private_temp {

// $TMPDIR when it is set to an absolute path, else /tmp.
[[nodiscard]] std::filesystem::path system_temp_folder();

// Creates (or checks) <temp>/kelvo-<uid> and answers its path; the error is the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_temp_folder();

// Creates (or checks) one private subfolder of `parent` (0700, ours, no link); the error is the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_subfolder(std::filesystem::path const& parent,
                                                                                  std::string const& name);

} // namespace private_temp
