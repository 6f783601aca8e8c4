/*
 * Turns the bytes of a dependency manifest or a connector configuration snapshot into typed
 * values, and holds the rules for display metadata and dependency ids. Each reader opens a JSON
 * object against its list of field names, reads the fields into separate results, and builds the
 * value only once none of them holds an error. Nested readers are passed as callbacks, so an error
 * deep in one entry fails the whole manifest. Display metadata is checked while it is read; ids
 * are checked only when a caller asks valid_dependency_id.
 */
#include "template_package_broker/package/dependency_manifest.h"

#include "support/ascii.h"
#include "support/strict_json.h"
#include "support/unicode_trim.h"
#include "template_package_broker/foundation/field_errors.h"
#include "template_package_broker/foundation/package_errors.h"

#include <array>

namespace template_package_broker {

namespace {

constexpr std::array<std::string_view, 2> DEPENDENCY_MANIFEST_FIELDS { "schema_version", "dependencies" };
constexpr std::array<std::string_view, 7> DEPENDENCY_ENTRY_FIELDS { "id", "kind", "display_name", "display_metadata",
    "package_digest", "config_snapshot_path", "config_snapshot_digest" };
constexpr std::array<std::string_view, 3> DISPLAY_METADATA_FIELDS { "schema_version", "department", "version" };
constexpr std::array<std::string_view, 2> DEPARTMENT_FIELDS { "status", "name" };
constexpr std::array<std::string_view, 2> VERSION_FIELDS { "status", "number" };
constexpr std::array<std::string_view, 2> SNAPSHOT_FIELDS { "schema_version", "config" };
// Equals 2^53 - 1, so every accepted version number can be held exactly by a double, as JSON
// readers in JavaScript do.
constexpr std::uint64_t MAX_SAFE_VERSION_NUMBER = 9'007'199'254'740'991;
// Counted in bytes, not characters: a name made of three-byte UTF-8 characters can have at most
// 341 of them.
constexpr std::size_t MAX_DEPARTMENT_NAME_BYTES = 1024;
// Counts only what follows the prefix, so a whole "dep_skill_" id can be 138 bytes long.
constexpr std::size_t MAX_DEPENDENCY_ID_SUFFIX = 128;

// Checks the shape only; which status goes with a name is decided later by
// present_display_metadata.
std::expected<TemplateDependencyDepartment, std::string> read_department(Json const& value)
{
    auto const record = strict_json::Record::open(value, DEPARTMENT_FIELDS);
    if (!record)
        return std::unexpected(record.error());
    auto status = strict_json::required_field<std::string>(*record, "status", strict_json::read_text);
    auto name = strict_json::optional_field<std::string>(*record, "name", strict_json::read_text);
    // Must stay ahead of the dereferences below, because each result may hold an error instead of
    // a value.
    if (auto error = first_field_error(status, name))
        return std::unexpected(*error);
    return TemplateDependencyDepartment { .status = std::move(*status), .name = std::move(*name) };
}

std::expected<TemplateDependencyVersion, std::string> read_version(Json const& value)
{
    auto const record = strict_json::Record::open(value, VERSION_FIELDS);
    if (!record)
        return std::unexpected(record.error());
    auto status = strict_json::required_field<std::string>(*record, "status", strict_json::read_text);
    auto number = strict_json::optional_field<std::uint64_t>(*record, "number", strict_json::read_u64);
    if (auto error = first_field_error(status, number))
        return std::unexpected(*error);
    return TemplateDependencyVersion { .status = std::move(*status), .number = *number };
}

std::expected<TemplateDependencyDisplayMetadata, std::string> read_display_metadata(Json const& value)
{
    auto const record = strict_json::Record::open(value, DISPLAY_METADATA_FIELDS);
    if (!record)
        return std::unexpected(record.error());
    auto const schema = strict_json::required_field<std::uint8_t>(*record, "schema_version", strict_json::read_u8);
    auto department = strict_json::required_field<TemplateDependencyDepartment>(*record, "department", read_department);
    auto version = strict_json::required_field<TemplateDependencyVersion>(*record, "version", read_version);
    if (auto error = first_field_error(schema, department, version))
        return std::unexpected(*error);
    // The rules that tie fields together run here, so metadata that breaks them fails the entry
    // instead of being dropped from it.
    return present_display_metadata(TemplateDependencyDisplayMetadata {
        .schema_version = *schema, .department = std::move(*department), .version = std::move(*version) });
}

std::expected<TemplateDependencyFileV1, std::string> read_dependency_entry(Json const& value)
{
    auto const record = strict_json::Record::open(value, DEPENDENCY_ENTRY_FIELDS);
    if (!record)
        return std::unexpected(record.error());
    using strict_json::optional_field;
    using strict_json::read_text;
    using strict_json::required_field;
    auto id = required_field<std::string>(*record, "id", read_text);
    auto kind = required_field<std::string>(*record, "kind", read_text);
    auto display_name = required_field<std::string>(*record, "display_name", read_text);
    // Optional, yet metadata that is given and refused still fails the entry through the check
    // below.
    auto metadata = optional_field<TemplateDependencyDisplayMetadata>(*record, "display_metadata", read_display_metadata);
    auto package_digest = optional_field<std::string>(*record, "package_digest", read_text);
    auto snapshot_path = optional_field<std::string>(*record, "config_snapshot_path", read_text);
    auto snapshot_digest = optional_field<std::string>(*record, "config_snapshot_digest", read_text);
    if (auto error = first_field_error(id, kind, display_name, metadata, package_digest, snapshot_path, snapshot_digest))
        return std::unexpected(*error);
    return TemplateDependencyFileV1 { .id = std::move(*id),
        .kind = std::move(*kind),
        .display_name = std::move(*display_name),
        .display_metadata = std::move(*metadata),
        .package_digest = std::move(*package_digest),
        .config_snapshot_path = std::move(*snapshot_path),
        .config_snapshot_digest = std::move(*snapshot_digest) };
}

// Keeps the entries in file order and stops at the first bad one, returning its error and none of
// the entries before it. An empty array gives an empty list. Ids and kinds are kept as read,
// without a check against each other.
std::expected<std::vector<TemplateDependencyFileV1>, std::string> read_dependency_entries(Json const& value)
{
    if (!value.is_array())
        return std::unexpected(std::string("`dependencies` must be an array"));
    std::vector<TemplateDependencyFileV1> entries;
    for (auto const& element : value) {
        auto entry = read_dependency_entry(element);
        if (!entry)
            return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Accepts a name of up to 1024 bytes that is more than white space and has no ASCII control byte,
// so a tab inside the name refuses it.
bool valid_department_name(std::string_view name)
{
    if (name.size() > MAX_DEPARTMENT_NAME_BYTES || string_utils::trim_white_space(name).empty())
        return false;
    for (char const c : name) {
        // Where char is signed, the UTF-8 byte 0xC3 would be -61 and count as below 0x20; as
        // unsigned it is 195 and passes, which keeps non-ASCII names valid.
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

// The first character must be a letter or digit; underscore and hyphen are allowed only after it.
bool dependency_id_char(char c, bool first)
{
    bool const alnum = ascii::is_alnum(c);
    return alnum || (!first && (c == '_' || c == '-'));
}

} // namespace

// Returns the metadata unchanged when its parts agree, and otherwise one fixed error that does not
// tell which rule failed. It takes the struct itself, so values that did not come from JSON can be
// checked too.
std::expected<TemplateDependencyDisplayMetadata, std::string> present_display_metadata(
    TemplateDependencyDisplayMetadata metadata)
{
    auto const refused = [] { return std::unexpected(std::string(INVALID_DISPLAY_METADATA)); };
    if (metadata.schema_version != 1)
        return refused();
    auto const& department = metadata.department;
    // "known" needs a valid name, while "none" and "unknown" must have no name at all. The last
    // branch is reached only for those two, so {"status":"none","name":"Sales"} is refused there.
    if (department.status == "known") {
        if (!department.name || !valid_department_name(*department.name))
            return refused();
    } else if (department.status != "none" && department.status != "unknown") {
        return refused();
    } else if (department.name) {
        return refused();
    }
    auto const& version = metadata.version;
    if (version.status == "modified" || version.status == "published") {
        // Presence is tested first because the comparisons dereference the number. The range is 1
        // to the maximum, both included, so 0 is refused.
        if (!version.number || *version.number < 1 || *version.number > MAX_SAFE_VERSION_NUMBER)
            return refused();
    } else if (version.status != "none" && version.status != "unknown") {
        return refused();
    } else if (version.number) {
        return refused();
    }
    return metadata;
}

std::expected<TemplateDependenciesManifestV1, std::string> read_dependency_manifest(std::string_view bytes)
{
    // Nesting is limited by MAX_PACKAGE_JSON_DEPTH, and a parse error is turned into its
    // descriptive text before any field is looked at.
    auto const value = strict_json::parse(bytes, MAX_PACKAGE_JSON_DEPTH);
    if (!value)
        return std::unexpected(std::string(strict_json::describe(value.error())));
    auto const record = strict_json::Record::open(*value, DEPENDENCY_MANIFEST_FIELDS);
    if (!record)
        return std::unexpected(record.error());
    auto const schema = strict_json::required_field<std::uint8_t>(*record, "schema_version", strict_json::read_u8);
    auto entries = strict_json::required_field<std::vector<TemplateDependencyFileV1>>(
        *record, "dependencies", read_dependency_entries);
    if (auto error = first_field_error(schema, entries))
        return std::unexpected(*error);
    // The schema version is handed on as read: any number that read_u8 accepts gets through, so
    // judging it is left to the caller.
    return TemplateDependenciesManifestV1 { .schema_version = *schema, .dependencies = std::move(*entries) };
}

std::expected<TemplateConnectorConfigSnapshotV1, std::string> read_connector_config_snapshot(std::string_view bytes)
{
    auto const value = strict_json::parse(bytes, MAX_PACKAGE_JSON_DEPTH);
    if (!value)
        return std::unexpected(std::string(strict_json::describe(value.error())));
    auto const record = strict_json::Record::open(*value, SNAPSHOT_FIELDS);
    if (!record)
        return std::unexpected(record.error());
    auto const schema = strict_json::required_field<std::uint8_t>(*record, "schema_version", strict_json::read_u8);
    // Fetched as a raw member, without a typed reader, so the form of the configuration is not
    // judged here.
    auto const config = strict_json::required_member(*record, "config");
    if (auto error = first_field_error(schema, config))
        return std::unexpected(*error);
    // The first star opens the result, the second reaches the JSON member it refers to; both rely
    // on the error check above.
    return TemplateConnectorConfigSnapshotV1 { .schema_version = *schema, .config = **config };
}

// The kind picks the prefix and any other kind is refused. With "skill", "dep_skill_a-1" leaves
// the suffix "a-1" and passes, "dep_skill_-a" fails on its first suffix character, and
// "dep_connector_a" fails on the prefix.
bool valid_dependency_id(std::string_view id, std::string_view kind)
{
    std::string_view prefix;
    if (kind == "skill")
        prefix = "dep_skill_";
    else if (kind == "connector")
        prefix = "dep_connector_";
    else
        return false;
    if (!id.starts_with(prefix))
        return false;
    auto const suffix = id.substr(prefix.size());
    // A bare prefix such as "dep_skill_" names nothing and is refused.
    if (suffix.empty() || suffix.size() > MAX_DEPENDENCY_ID_SUFFIX)
        return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (!dependency_id_char(suffix[i], i == 0))
            return false;
    }
    return true;
}

} // namespace template_package_broker
