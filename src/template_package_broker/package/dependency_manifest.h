// The dependency manifest `template-dependencies.json` and the connector configuration snapshot
// `config.snapshot.json`: their records, the reader rules (exact key sets, no repeated keys, a present null is a
// wrong type, integers only, nothing after the value, nesting at most 128 deep), the identifier rule and the
// display-metadata rule. Readers only: within this program a manifest is written only in its empty form. Pure;
// any thread. Errors are the reader's reason; callers replace it by their own code.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

// What a writer puts in place of a missing manifest: 38 bytes, no white space, no line end.
inline constexpr std::string_view EMPTY_DEPENDENCY_MANIFEST = R"({"schema_version":1,"dependencies":[]})";
inline constexpr std::string_view INVALID_DISPLAY_METADATA = "invalid dependency display metadata";

struct TemplateDependencyDepartment {
    std::string status;
    std::optional<std::string> name;
};

struct TemplateDependencyVersion {
    std::string status;
    std::optional<std::uint64_t> number;
};

struct TemplateDependencyDisplayMetadata {
    std::uint8_t schema_version = 1;
    TemplateDependencyDepartment department;
    TemplateDependencyVersion version;
};

struct TemplateDependencyFileV1 {
    std::string id;
    std::string kind;
    std::string display_name;
    std::optional<TemplateDependencyDisplayMetadata> display_metadata;
    std::optional<std::string> package_digest;
    std::optional<std::string> config_snapshot_path;
    std::optional<std::string> config_snapshot_digest;
};

struct TemplateDependenciesManifestV1 {
    std::uint8_t schema_version = 1;
    std::vector<TemplateDependencyFileV1> dependencies;
};

struct TemplateConnectorConfigSnapshotV1 {
    std::uint8_t schema_version = 1;
    Json config;
};

[[nodiscard]] std::expected<TemplateDependenciesManifestV1, std::string> read_dependency_manifest(std::string_view bytes);
[[nodiscard]] std::expected<TemplateConnectorConfigSnapshotV1, std::string> read_connector_config_snapshot(
    std::string_view bytes);

// "dep_skill_" for kind "skill", "dep_connector_" for "connector", then 1 to 128 bytes: an ASCII letter or digit,
// then letters, digits, "_" or "-". Any other kind is false.
[[nodiscard]] bool valid_dependency_id(std::string_view id, std::string_view kind);

// The display-metadata rule on a record already read; INVALID_DISPLAY_METADATA when it breaks.
[[nodiscard]] std::expected<TemplateDependencyDisplayMetadata, std::string> present_display_metadata(
    TemplateDependencyDisplayMetadata metadata);

} // namespace template_package_broker
