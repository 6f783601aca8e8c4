// Checks of a package file the user picked and the preparation of its selection: the reply for the interface
// (reference, name, size; never the path) and the package.source_ref frame for the Gateway. Nothing is
// registered or sent here: the caller registers the reference (SourceFileRefRegistry), queues the frame and
// withdraws the reference when queueing fails.
// Any thread; the prepare operations stat and canonicalise (blocking file work) and take no lock.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace file_selection_broker {

inline constexpr std::uint64_t SKILL_PACKAGE_SIZE_LIMIT = 20'971'520;      // 20 MiB, inclusive
inline constexpr std::uint64_t CONNECTOR_PACKAGE_SIZE_LIMIT = 536'870'912; // 512 MiB, inclusive

struct PackageFileSelection {
    std::string source_file_ref {};
    std::string file_name {}; // the final path component as on disk, invalid UTF-8 replaced by U+FFFD
    std::uint64_t byte_size { 0 };
};

struct SkillPackageFileSelection : PackageFileSelection {};
struct ConnectorPackageFileSelection : PackageFileSelection {};

struct ConnectorPackageExportSelection {
    std::string export_file_ref {};
    std::string file_name {};
};

// Written directly to the interface: sourceFileRef, fileName, byteSize in that order.
[[nodiscard]] OrderedJson to_ordered_json(PackageFileSelection const& selection);
// Embedded in a larger reply, where keys come out in ascending order like every other object.
[[nodiscard]] Json to_json(ConnectorPackageFileSelection const& selection);
// exportFileRef, fileName.
[[nodiscard]] OrderedJson to_ordered_json(ConnectorPackageExportSelection const& selection);

template <class Selection>
struct PreparedSelection {
    Selection selection {};
    Json frame {}; // package.source_ref for the reference, the absolute path and the expiry
    std::uint64_t expires_at { 0 };
};

// True when the name, ASCII letters lower-cased, ends in ".kelvo-connector" with something before the dot.
[[nodiscard]] bool has_package_extension(std::string_view file_name);

struct PackageFileFacts {
    bool is_regular_file { false };
    bool name_accepted { false };
    std::uint64_t size { 0 };
    std::uint64_t limit { 0 };
};

// The first failing check of NOT_A_REGULAR_FILE, INVALID_FILE_TYPE, FILE_TOO_LARGE (package_errors.h).
[[nodiscard]] std::expected<void, std::string> validate_selected_package_file(PackageFileFacts const& facts);

// "skill.md" or "<something>.zip" (any letter case), up to SKILL_PACKAGE_SIZE_LIMIT bytes.
// A missing, unreadable or non-regular file, a directory and a symbolic link (the name itself; links in the
// folders above it are fine) fail with NOT_A_REGULAR_FILE; "/" or a path ending in ".." with INVALID_FILE_TYPE.
// A relative path goes to the Gateway as its canonical form; an absolute one as it was picked.
[[nodiscard]] std::expected<PreparedSelection<SkillPackageFileSelection>, std::string>
prepare_skill_package_selection(std::filesystem::path const& picked, std::uint64_t now);

// As above for "<something>.kelvo-connector", up to CONNECTOR_PACKAGE_SIZE_LIMIT bytes.
[[nodiscard]] std::expected<PreparedSelection<ConnectorPackageFileSelection>, std::string>
prepare_connector_package_selection(std::filesystem::path const& picked, std::uint64_t now);

} // namespace file_selection_broker
