// The update metadata document that each release publishes beside its installer, and its reader. The reader
// forgives what the server leaves out (every field has a default), numbers written as strings and keys it does
// not know, and is strict about types otherwise; its errors end " at line L column C". Pure; any thread.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

struct LocalReleaseArtifact {
    std::optional<std::string> relative_path = {};
    std::optional<std::string> file_name = {};
    std::optional<std::uint64_t> size = {};
    std::optional<std::string> md5 = {};
    std::optional<std::string> sha256 = {};
};

// Texts are kept exactly as written; nothing is validated here.
struct LocalReleaseMetadata {
    std::string base_version = {};
    std::uint64_t build_version = 0;
    std::string release_version = {}; // also read from "version"
    std::string notes = {};
    std::string release_notes = {};
    std::string content = {};
    std::string description = {};
    std::string published_at = {};
    std::vector<LocalReleaseArtifact> artifacts = {};
};

// A JSON value as an unsigned number: null gives 0, a non-negative integer itself, a decimal string (trimmed,
// one optional "+") its value. Errors name `field` ("buildVersion must be a positive integer").
[[nodiscard]] std::expected<std::uint64_t, std::string> deserialize_u64_loose(Json const& value,
                                                                              std::string_view field);
// The same, but null gives nothing.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> deserialize_option_u64_loose(
    Json const& value, std::string_view field);

// The whole document, or the reader's error; nothing partial.
[[nodiscard]] std::expected<LocalReleaseMetadata, std::string> read_release_metadata(std::string_view text);

// Trimmed releaseVersion, else trimmed baseVersion, else nothing.
[[nodiscard]] std::optional<std::string> pick_release_version(LocalReleaseMetadata const& metadata);

// The first of notes, releaseNotes, content and description that is not blank, trimmed.
[[nodiscard]] std::optional<std::string> pick_release_notes(LocalReleaseMetadata const& metadata);

// The first artifact's relativePath when present (even empty), else its fileName; nothing without either.
[[nodiscard]] std::optional<std::string> first_artifact_path(LocalReleaseMetadata const& metadata);

} // namespace updates
