// Private to gateway/commands: small helpers of the package file references and the shared skill package
// download, which both keep files in private cache folders.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace gateway_commands {

inline std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// For clean-up after a failure that is already being reported: a file that will not go is left.
inline void remove_quietly(std::filesystem::path const& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

} // namespace gateway_commands
