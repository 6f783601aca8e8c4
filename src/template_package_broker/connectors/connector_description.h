// The short description a connector dependency may carry beside its package: "resource.metadata.json" in the
// dependency's folder, {"schema_version": 1, "description": TEXT} and nothing else. The file comes with the
// template, so it is read strictly: at most 64 KiB, not through a link, no key twice or unknown, a description of
// at most 4,096 UTF-16 code units. A missing file means no description; every fault of a file that is there is
// "template.package.manifest_invalid", whatever the I/O or JSON error behind it.
// Blocking file work (one small read); any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::uint64_t MAX_CONNECTOR_DESCRIPTION_FILE_BYTES = 65'536;
inline constexpr std::size_t MAX_CONNECTOR_DESCRIPTION_UTF16_UNITS = 4'096;
inline constexpr std::string_view CONNECTOR_DESCRIPTION_FILE = "resource.metadata.json";

// The description in the file's bytes, unchanged (an empty one included), or MANIFEST_INVALID.
[[nodiscard]] std::expected<std::string, std::string> parse_connector_description(std::string_view bytes);

// The description of the dependency `dependency_id` of the template folder `template_root`, from
// dependencies/<dependency_id>/resource.metadata.json; nothing when that path does not exist. The identifier is
// used as a folder name as it stands: callers have checked it.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_connector_description(
    std::filesystem::path const& template_root, std::string_view dependency_id);

} // namespace template_package_broker
