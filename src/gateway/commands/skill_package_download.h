// The shared skill package download: fetch the package from the marketplace for the signed-in user, check its
// declared size and SHA-256, store it under a fresh name in the skill download folder of the application's cache,
// issue a source reference for the stored file as a picked skill package gets, and delete the file 660 s later.
// Every download first sweeps files older than that out of the folder. Runs on a commands' pool task: the
// request, the file work and the Gateway's queue all block it.
#pragma once

#include "core/bridge/command_binding.h"
#include "auth/corvenath/tovrel_skill_package.h"
#include "gateway/commands/package_file_refs.h"
#include "support/json.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_commands {

inline constexpr std::string_view SKILL_DOWNLOAD_FOLDER_NAME = "skill-package-downloads";
// 60 s longer than the life of the stored file's source reference.
inline constexpr std::chrono::milliseconds SKILL_DOWNLOAD_LIFETIME{660'000};
inline constexpr std::size_t SKILL_ID_MAX_BYTES = 256;
// The encoded text of the largest package: 20,971,520 × 4 ÷ 3 rounded down, plus 8.
inline constexpr std::size_t SKILL_PACKAGE_BASE64_MAX_CHARS = 27'962'034;

// The package bytes of a marketplace payload once its size, encoding and digest check out, else the code:
// skill.download.invalid_payload, .integrity_missing, .file_too_large or .integrity_invalid.
[[nodiscard]] std::expected<std::string, std::string> checked_skill_package_bytes(Json const& payload);

// Deletes the regular files in `folder` last modified more than `max_age` before `now`; a file dated in the
// future, a folder, a link and anything unreadable stay. Never fails.
void cleanup_expired_skill_downloads(std::filesystem::path const& folder,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                     std::chrono::milliseconds max_age = SKILL_DOWNLOAD_LIFETIME);

struct SkillDownloadPlace {
    // The application's cache folder; none when it cannot be resolved.
    std::optional<std::filesystem::path> cache_folder {};
    // The stored file's clean-up (its delay is the file's lifetime) and the sweep's age limit.
    CleanupTimer timer;
};

// The whole command after its arguments are read: {sourceFileRef, fileName, byteSize} or the error text.
[[nodiscard]] CommandResult download_shared_skill_package(gateway_runtime::GatewayRuntimeState& state,
                                                          SkillDownloadPlace const& place,
                                                          auth_corvenath::SkillPackageRequest request);

CommandBindings skill_package_download_command_bindings();

} // namespace gateway_commands
