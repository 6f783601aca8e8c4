#include "template_package_broker/connectors/connector_description.h"

#include "support/strict_json.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/regular_file_reads.h"

#include <array>
#include <cerrno>
#include <sys/stat.h>

namespace template_package_broker {

namespace {

std::unexpected<std::string> description_invalid() { return std::unexpected(std::string(MANIFEST_INVALID)); }

// A character outside the Basic Multilingual Plane takes two UTF-16 units: its UTF-8 form begins with 0xF0-0xF4.
// The text is valid UTF-8 (the JSON reader checked it), so every other lead byte starts one unit.
std::size_t connector_description_utf16_units(std::string_view text)
{
    std::size_t units = 0;
    for (unsigned char const byte : text) {
        if ((byte & 0xC0U) == 0x80U)
            continue;
        units += byte >= 0xF0U ? 2 : 1;
    }
    return units;
}

} // namespace

std::expected<std::string, std::string> parse_connector_description(std::string_view bytes)
{
    static constexpr std::array<std::string_view, 2> FIELDS { "schema_version", "description" };
    // The two members are scalars: the object is the only level.
    auto const value = strict_json::parse(bytes, 1);
    if (!value || !value->is_object())
        return description_invalid();
    auto const record = strict_json::Record::open(*value, FIELDS);
    if (!record)
        return description_invalid();
    auto const version = strict_json::required_field(*record, "schema_version", strict_json::read_u64);
    auto description = strict_json::required_field(*record, "description", strict_json::read_text);
    if (!version || !description || *version != 1)
        return description_invalid();
    if (connector_description_utf16_units(*description) > MAX_CONNECTOR_DESCRIPTION_UTF16_UNITS)
        return description_invalid();
    return std::move(*description);
}

std::expected<std::optional<std::string>, std::string> read_connector_description(
    std::filesystem::path const& template_root, std::string_view dependency_id)
{
    auto const path = template_root / "dependencies" / std::string(dependency_id) / CONNECTOR_DESCRIPTION_FILE;
    // Only "no such file" means no description; a look that fails otherwise says nothing about the file.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return description_invalid();
    }
    // The size is checked before reading, so an oversized file costs no read at all.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > MAX_CONNECTOR_DESCRIPTION_FILE_BYTES)
        return description_invalid();
    auto const bytes = read_regular_no_follow(path, MAX_CONNECTOR_DESCRIPTION_FILE_BYTES);
    if (!bytes)
        return description_invalid();
    auto description = parse_connector_description(*bytes);
    if (!description)
        return std::unexpected(std::move(description.error()));
    return std::optional<std::string>(std::move(*description));
}

} // namespace template_package_broker
