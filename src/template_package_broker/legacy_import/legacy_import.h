// The import of legacy v1 packages: a ZIP archive holding one markdown instruction file (TEMPLATE.md or
// WORKFLOW.md, any letter case, at the root or inside one top-level folder) with front matter, plus attachment files
// under `attachments/`. stage_legacy_archive checks the archive and unpacks its template into a fresh folder in the
// v2 layout (TEMPLATE.md with its lineage removed, attachments/, the empty dependency manifest); inspect_template
// checks an unpacked template and gives its title; assign_import_owner records the importing user in the front
// matter. From there on the folder is treated like an unpacked v2 package.
// Blocking file work on the caller's worker; no state. Errors are the broker's texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker::legacy_import {

inline constexpr std::uint64_t MAX_LEGACY_ARCHIVE_BYTES = 104'857'600;
inline constexpr std::uint64_t MAX_LEGACY_ENTRIES = 10'000;
inline constexpr std::uint64_t MAX_LEGACY_FILE_BYTES = 157'286'400;
inline constexpr std::uint64_t MAX_LEGACY_TOTAL_BYTES = 314'572'800;
inline constexpr std::uint64_t MAX_LEGACY_METADATA_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_LEGACY_COMPRESSION_RATIO = 100;

// The staged template's title. `staging` must not exist yet (its parent must); after a failure that came once the
// folder was made, the folder is gone again.
[[nodiscard]] std::expected<std::string, std::string> stage_legacy_archive(
    std::filesystem::path const& archive, std::filesystem::path const& staging);

// The title (trimmed) of the template in the folder, after checking its instruction file, front matter and listed
// attachments. Reads only.
[[nodiscard]] std::expected<std::string, std::string> inspect_template(std::filesystem::path const& folder);

// Rewrites the folder's instruction file with `author_user_id: "<owner>"` as the last front matter line, in place of
// any `author_user_id` or `authorUserId` entry (with its continuation lines). Running it twice gives the same text.
[[nodiscard]] std::expected<void, std::string> assign_import_owner(
    std::filesystem::path const& folder, std::string_view owner);

} // namespace template_package_broker::legacy_import
