// Finding and making folders to work in: a bounded one-level scan of the user's Documents, Desktop and Downloads
// (and, on request, the cloud folders of the profile) that ranks folders by the kinds and ages of their files, and
// the creation of the default workspace folder and of named project folders on the Desktop. Blocking disk work;
// the command-handling thread.
#pragma once

#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace workspace_scan {

struct ScanInput {
    std::vector<std::string> primary_exts = {};
    std::vector<std::string> secondary_exts = {};
    bool scan_cloud = false;
};

struct FolderResult {
    std::string path = {};
    std::string name = {};
    double score = 0;
    std::uint32_t primary_count = 0;
    std::uint32_t secondary_count = 0;
    std::string dominant_type = {};
    std::optional<std::int64_t> most_recent_mtime_ms = {};
    std::uint32_t recent_7d = 0;
    std::uint32_t recent_30d = 0;
    std::uint32_t recent_90d = 0;
};

inline constexpr char DEFAULT_WORKSPACE_FOLDER_NAME[] = "Kelvo Workspace";
inline constexpr std::size_t MAX_CANDIDATE_ENTRIES = 10'000;
inline constexpr std::size_t MAX_SUGGESTIONS = 30;
inline constexpr double MIN_SCORE = 1.5;

struct ScanLimits {
    std::chrono::milliseconds budget{5'000};
};

// The roots are taken from the platform's known folders and the profile folder.
[[nodiscard]] std::vector<FolderResult> scan_workspace_folders(ScanInput const& input, ScanLimits limits = {});
// The same scan over given roots (still sorted and made unique), for callers that know them.
[[nodiscard]] std::vector<FolderResult> scan_roots(std::vector<std::filesystem::path> roots, ScanInput const& input,
                                                   ScanLimits limits = {});

[[nodiscard]] std::expected<std::string, std::string> create_workspace_folder();
[[nodiscard]] std::expected<std::string, std::string> create_desktop_project_folder(std::string_view name);

// The record in its wire order.
[[nodiscard]] OrderedJson to_ordered_json(FolderResult const& result);

} // namespace workspace_scan
