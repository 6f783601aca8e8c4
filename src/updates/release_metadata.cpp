/*
 * Turns the text of a release document into a plain record and picks single values out of it. The
 * reader opens the root against a table of field names, fills the text members, then the build
 * number, then the artifacts one by one. Numbers may also arrive as strings, but a member of the
 * wrong type ends the whole read with an error, and no partial record is returned. The pickers at
 * the end work on the finished record alone, without the JSON.
 */
#include "updates/release_metadata.h"

#include "support/argument_errors.h"
#include "support/decimal.h"
#include "support/str_cat.h"
#include "support/strict_json_located.h"
#include "support/unicode_trim.h"

#include <array>
#include <limits>

namespace updates {

namespace {

// Unknown keys may nest deeply; the bound only keeps a hostile document from costing much.
constexpr std::size_t METADATA_MAX_DEPTH = 128;

// Lists each key that read_release_metadata looks up, so a new member is added in both places.
constexpr std::array<strict_json::FieldName, 9> METADATA_FIELDS{{
    {"baseVersion"},
    {"buildVersion"},
    {"releaseVersion", "version"},
    {"notes"},
    {"releaseNotes"},
    {"content"},
    {"description"},
    {"publishedAt"},
    {"artifacts"},
}};

// The counterpart for read_release_artifact, which looks up these five keys.
constexpr std::array<strict_json::FieldName, 5> ARTIFACT_FIELDS{{
    {"relativePath"},
    {"fileName"},
    {"size"},
    {"md5"},
    {"sha256"},
}};

std::optional<std::uint64_t> metadata_decimal_u64(std::string_view text)
{
    return decimal::read_u64(text);
}

// A missing key gives an empty string, but an explicit null is an error, unlike in
// metadata_optional_text.
std::expected<std::string, std::string> metadata_text(strict_json::LenientRecord const& record, std::string_view key)
{
    Json const* value = record.find(key);
    if (!value)
        return std::string();
    if (!value->is_string())
        return std::unexpected(record.error_at(key, argument_errors::invalid_type(*value, "a string")));
    return value->get<std::string>();
}

// Missing and null both become none, while an empty string stays a value, so a caller can tell the
// two apart.
std::expected<std::optional<std::string>, std::string> metadata_optional_text(
    strict_json::LenientRecord const& record, std::string_view key)
{
    Json const* value = record.find(key);
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return std::unexpected(record.error_at(key, argument_errors::invalid_type(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

// Opens the artifact by its position in the located document rather than from a copied element, so
// that error_at can relate a failure to its place there.
std::expected<LocalReleaseArtifact, std::string> read_release_artifact(strict_json::LocatedJson const& document,
                                                                       std::string pointer)
{
    auto record = strict_json::LenientRecord::open(document, std::move(pointer), ARTIFACT_FIELDS,
                                                   "struct LocalReleaseArtifact");
    if (!record)
        return std::unexpected(std::move(record.error()));
    LocalReleaseArtifact artifact;
    for (auto [key, slot] : {std::pair{"relativePath", &artifact.relative_path}, std::pair{"fileName", &artifact.file_name},
                             std::pair{"md5", &artifact.md5}, std::pair{"sha256", &artifact.sha256}}) {
        auto text = metadata_optional_text(*record, key);
        if (!text)
            return std::unexpected(std::move(text.error()));
        *slot = std::move(*text);
    }
    // A missing size and a null one both leave the artifact without a size; 0 is kept as a given
    // value.
    if (Json const* size = record->find("size")) {
        auto read = deserialize_option_u64_loose(*size, "size");
        if (!read)
            return std::unexpected(record->error_at("size", read.error()));
        artifact.size = *read;
    }
    return artifact;
}

} // namespace

// Reads 42, "42" and " 42 " alike as 42, and null as 0; -1, 1.5 and "abc" are errors. The field
// name serves the messages only.
std::expected<std::uint64_t, std::string> deserialize_u64_loose(Json const& value, std::string_view field)
{
    if (value.is_null())
        return 0;
    // Must come before the general number test below, which is true for unsigned values as well
    // and would reject them.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    // NB: The JSON library reads a negative integer as signed and a fraction, an exponent or an integer past
    // 64 bits as a float: none of them is an unsigned integer.
    if (value.is_number())
        return std::unexpected(str_cat(field, " must be a positive integer"));
    if (value.is_string()) {
        auto const parsed = metadata_decimal_u64(string_utils::trim_white_space(value.get_ref<std::string const&>()));
        if (!parsed)
            return std::unexpected(str_cat(field, " string must be an integer"));
        return *parsed;
    }
    // Booleans, arrays and objects are what remains here; their JSON text goes into the message.
    return std::unexpected(str_cat(field, " unsupported type: ", value.dump()));
}

std::expected<std::optional<std::uint64_t>, std::string> deserialize_option_u64_loose(Json const& value,
                                                                                      std::string_view field)
{
    // Null has to be caught here: deserialize_u64_loose would make it 0, and a value that wasn't
    // given would look like a real 0.
    if (value.is_null())
        return std::optional<std::uint64_t>();
    auto read = deserialize_u64_loose(value, field);
    if (!read)
        return std::unexpected(std::move(read.error()));
    return std::optional<std::uint64_t>(*read);
}

std::expected<LocalReleaseMetadata, std::string> read_release_metadata(std::string_view text)
{
    auto document = strict_json::parse_located(text, METADATA_MAX_DEPTH);
    if (!document)
        return std::unexpected(std::move(document.error()));
    // The empty string is the JSON pointer to the whole document, so the root itself is opened as
    // the record.
    auto record = strict_json::LenientRecord::open(*document, "", METADATA_FIELDS, "struct LocalReleaseMetadata");
    if (!record)
        return std::unexpected(std::move(record.error()));

    LocalReleaseMetadata metadata;
    // Pairs each key with the member it fills. When several members are bad, the first in this
    // order decides the error, not the first in the document; buildVersion and the artifacts are
    // looked at only after these texts.
    for (auto [key, slot] : {std::pair{"baseVersion", &metadata.base_version},
                             std::pair{"releaseVersion", &metadata.release_version}, std::pair{"notes", &metadata.notes},
                             std::pair{"releaseNotes", &metadata.release_notes}, std::pair{"content", &metadata.content},
                             std::pair{"description", &metadata.description},
                             std::pair{"publishedAt", &metadata.published_at}}) {
        auto read = metadata_text(*record, key);
        if (!read)
            return std::unexpected(std::move(read.error()));
        *slot = std::move(*read);
    }
    // Without the key the member keeps the value LocalReleaseMetadata starts with, while an
    // explicit null sets it to 0.
    if (Json const* build = record->find("buildVersion")) {
        auto read = deserialize_u64_loose(*build, "buildVersion");
        if (!read)
            return std::unexpected(record->error_at("buildVersion", read.error()));
        metadata.build_version = *read;
    }
    if (Json const* artifacts = record->find("artifacts")) {
        // A null list isn't taken for an empty one: it fails here like any other value that isn't
        // an array. Only a missing key is accepted as no artifacts.
        if (!artifacts->is_array()) {
            return std::unexpected(record->error_at(
                "artifacts", argument_errors::invalid_type(*artifacts, "a sequence")));
        }
        auto const list_pointer = record->pointer_of("artifacts");
        // The document's order is kept, which matters because first_artifact_path and the prefetch
        // take the front element. One bad artifact rejects the whole document, even when it isn't
        // the first.
        for (std::size_t index = 0; index < artifacts->size(); ++index) {
            auto artifact = read_release_artifact(*document, strict_json::child_pointer(list_pointer, std::to_string(index)));
            if (!artifact)
                return std::unexpected(std::move(artifact.error()));
            metadata.artifacts.push_back(std::move(*artifact));
        }
    }
    return metadata;
}

// A blank release version counts as missing and gives way to the base version; with both blank
// there is none.
std::optional<std::string> pick_release_version(LocalReleaseMetadata const& metadata)
{
    if (auto release = string_utils::non_empty_string(metadata.release_version))
        return release;
    return string_utils::non_empty_string(metadata.base_version);
}

// The order of this list sets the preference, whatever the order in the document: a blank notes
// gives way to releaseNotes, then content, then description.
std::optional<std::string> pick_release_notes(LocalReleaseMetadata const& metadata)
{
    for (auto const* text : {&metadata.notes, &metadata.release_notes, &metadata.content, &metadata.description}) {
        if (auto notes = string_utils::non_empty_string(*text))
            return notes;
    }
    return std::nullopt;
}

std::optional<std::string> first_artifact_path(LocalReleaseMetadata const& metadata)
{
    if (metadata.artifacts.empty())
        return std::nullopt;
    auto const& first = metadata.artifacts.front();
    // The relative path wins whenever the artifact gives one. The file name stands in when it is
    // missing or null, and the answer is none when both are.
    if (first.relative_path)
        return first.relative_path;
    return first.file_name;
}

} // namespace updates
