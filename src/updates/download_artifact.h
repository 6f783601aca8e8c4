// The installer of an update as a local file: where the metadata's artifact lives, the cache folder of downloaded
// installers (<temp>/kelvo-<uid>/kelvo-update-cache, kept private), the cache check, and the download in up to four
// attempts with its MD5 and size check. One download runs at a time in the process (UPDATE_DOWNLOAD_GUARD); a
// second caller waits for it. Blocking for the whole transfer and its waits; any thread but the GTK one.
#pragma once

#include "updates/download_ranges.h"
#include "updates/installer_file.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

// Serialises downloads; guards no data. Poisoned when a download ended with an exception while holding it.
struct UpdateDownloadGuard {
    std::mutex mutex;
    std::atomic<bool> poisoned{false};
};
UpdateDownloadGuard& UPDATE_DOWNLOAD_GUARD();

// Where a cached installer for these inputs lives; `folder` is the cache folder.
struct ArtifactCachePaths {
    std::filesystem::path final_file;
    std::filesystem::path part_file;
};
[[nodiscard]] ArtifactCachePaths artifact_cache_paths(std::filesystem::path const& folder, std::string_view url,
                                                      std::optional<std::string_view> expected_md5);
// The cache folder, created private (0700, ours, no link) on first use.
[[nodiscard]] std::expected<std::filesystem::path, std::string> update_cache_folder();

// The local path of the artifact, downloading it when it lives at an http(s) address.
[[nodiscard]] std::expected<std::string, std::string> resolve_or_download_artifact(
    std::string_view metadata_location, std::string_view artifact_path, std::optional<std::string_view> expected_md5,
    std::optional<std::uint64_t> expected_size, bool allow_unverified_cache, DownloadTiming const& timing = {});

// Where an artifact path points without downloading: a URL to fetch or a local path.
struct ArtifactLocation {
    enum class Kind { Download, Local };
    Kind kind = Kind::Local;
    std::string value;
};
[[nodiscard]] ArtifactLocation locate_artifact(std::string_view metadata_location, std::string_view artifact_path);

// The path of the verified final file in the cache.
[[nodiscard]] std::expected<std::string, std::string> download_artifact_to_temp(std::string_view url,
                                                                                std::optional<std::string_view> expected_md5,
                                                                                std::optional<std::uint64_t> expected_size,
                                                                                bool allow_unverified_cache,
                                                                                DownloadTiming const& timing = {});

// One attempt: ranged when the probe allows it, else one stream that resumes the part file.
[[nodiscard]] std::expected<void, std::string> download_artifact_attempt(UpdateHttpClient const& client, std::string const& url,
                                                                         std::uint64_t existing, std::uint32_t attempt,
                                                                         std::filesystem::path const& part,
                                                                         std::filesystem::path const& final_path,
                                                                         DownloadTiming const& timing = {},
                                                                         std::optional<std::string>* md5 = nullptr);

// `md5`, when given, receives the digest made as the bytes came (the part file's bytes read once on a resume).
[[nodiscard]] std::expected<void, std::string> download_artifact_stream_to_part(UpdateHttpClient const& client,
                                                                                std::string const& url, std::uint64_t existing,
                                                                                std::uint32_t attempt,
                                                                                std::filesystem::path const& part,
                                                                                std::filesystem::path const& final_path,
                                                                                DownloadTiming const& timing = {},
                                                                                std::optional<std::string>* md5 = nullptr);

} // namespace updates
