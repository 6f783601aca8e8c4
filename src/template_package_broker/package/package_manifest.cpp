/*
 * Turns manifest JSON into typed records and computes the digest over a file list. On the archive
 * route, parse_manifest finds the entry by normalised name, reads it through read_archive_entry
 * under a size bound, settles the format version and hands the parsed value to
 * read_package_manifest, which reads the file records in turn. The digest route is separate:
 * canonical_package_digest builds its input text by hand from a list its caller supplies.
 * Comparing that result with the manifest's package_digest is left to the caller.
 */
#include "template_package_broker/package/package_manifest.h"

#include "support/json_text_scan.h"
#include "support/sha256.h"
#include "support/str_cat.h"
#include "support/strict_json.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/field_errors.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "zip/reader.h"

#include <array>

namespace template_package_broker {

// Record::open takes these lists as the key sets, so a new manifest field has to be added here as
// well as in its reader.
static constexpr std::array<std::string_view, 3> PACKAGE_FILE_FIELDS { "path", "size", "sha256" };
static constexpr std::array<std::string_view, 9> PACKAGE_MANIFEST_FIELDS { "format_version", "exported_at",
    "app_version", "source_local_template_id", "source_enterprise_template_id", "template_dependencies_manifest",
    "dependency_layout_version", "files", "package_digest" };

// Checks the shape only: path and digest text come out as written in the JSON, neither normalised
// nor parsed.
std::expected<TemplatePackageFile, std::string> read_package_file(Json const& value)
{
    auto const record = strict_json::Record::open(value, PACKAGE_FILE_FIELDS);
    if (!record)
        return std::unexpected(record.error());
    auto path = strict_json::required_field<std::string>(*record, "path", strict_json::read_text);
    if (!path)
        return std::unexpected(path.error());
    auto const size = strict_json::required_field<std::uint64_t>(*record, "size", strict_json::read_u64);
    if (!size)
        return std::unexpected(size.error());
    auto digest = strict_json::required_field<std::string>(*record, "sha256", strict_json::read_text);
    if (!digest)
        return std::unexpected(digest.error());
    return TemplatePackageFile { .path = std::move(*path), .size = *size, .sha256 = std::move(*digest) };
}

// The first bad element ends the read and drops the records before it. Array order is kept,
// because canonical_package_digest hashes files in the order given.
static std::expected<std::vector<TemplatePackageFile>, std::string> read_package_files(Json const& value)
{
    if (!value.is_array())
        return std::unexpected(std::string("`files` must be an array"));
    std::vector<TemplatePackageFile> files;
    files.reserve(value.size());
    for (auto const& element : value) {
        auto file = read_package_file(element);
        if (!file)
            return std::unexpected(file.error());
        files.push_back(std::move(*file));
    }
    return files;
}

// Accepts whatever format version fits eight bits. parse_manifest has settled that it is 2 before
// calling; a caller coming from elsewhere has to check it.
std::expected<TemplatePackageManifestV2, std::string> read_package_manifest(Json const& value)
{
    auto const record = strict_json::Record::open(value, PACKAGE_MANIFEST_FIELDS);
    if (!record)
        return std::unexpected(record.error());
    TemplatePackageManifestV2 manifest;
    auto const format = strict_json::required_field<std::uint8_t>(*record, "format_version", strict_json::read_u8);
    auto const exported = strict_json::required_field<std::uint64_t>(*record, "exported_at", strict_json::read_u64);
    auto app = strict_json::nullable_field<std::string>(*record, "app_version", strict_json::read_text);
    auto local = strict_json::nullable_field<std::string>(*record, "source_local_template_id", strict_json::read_text);
    auto enterprise
        = strict_json::nullable_field<std::string>(*record, "source_enterprise_template_id", strict_json::read_text);
    auto dependencies
        = strict_json::required_field<std::string>(*record, "template_dependencies_manifest", strict_json::read_text);
    auto const layout
        = strict_json::required_field<std::uint8_t>(*record, "dependency_layout_version", strict_json::read_u8);
    auto const files_member = strict_json::required_member(*record, "files");
    auto digest = strict_json::required_field<std::string>(*record, "package_digest", strict_json::read_text);
    // The results are checked together, so none is dereferenced below until all of them have
    // passed.
    if (auto error = first_field_error(format, exported, app, local, enterprise, dependencies, layout, files_member, digest))
        return std::unexpected(*error);
    // File records are read last, so a bad package_digest is reported ahead of a bad file record.
    // The first star unwraps the result, the second follows the pointer to the member.
    auto files = read_package_files(**files_member);
    if (!files)
        return std::unexpected(files.error());
    manifest.format_version = *format;
    manifest.exported_at = *exported;
    manifest.app_version = std::move(*app);
    manifest.source_local_template_id = std::move(*local);
    manifest.source_enterprise_template_id = std::move(*enterprise);
    manifest.template_dependencies_manifest = std::move(*dependencies);
    manifest.dependency_layout_version = *layout;
    manifest.files = std::move(*files);
    manifest.package_digest = std::move(*digest);
    return manifest;
}

// Passes on the parser's or reader's own reason, where parse_manifest replaces both with its
// manifest code.
std::expected<TemplatePackageManifestV2, std::string> read_package_manifest(std::string_view text)
{
    auto const value = strict_json::parse(text, MAX_PACKAGE_JSON_DEPTH);
    if (!value)
        return std::unexpected(std::string(strict_json::describe(value.error())));
    return read_package_manifest(*value);
}

// OrderedJson keeps insertion order; the sorted Json would put sha256 before size.
OrderedJson package_file_json(TemplatePackageFile const& file)
{
    OrderedJson object = OrderedJson::object();
    object["path"] = file.path;
    object["size"] = file.size;
    object["sha256"] = file.sha256;
    return object;
}

std::optional<std::string> read_archive_entry(zip::Reader const& archive, std::size_t index, std::size_t limit)
{
    auto stream = archive.open_entry(index);
    if (!stream)
        return std::nullopt;
    std::string bytes;
    // The declared size is only a hint from the archive, so the reservation is capped at the
    // limit.
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(archive.entry(index).uncompressed_size, limit)));
    std::array<std::uint8_t, 65'536> chunk {};
    while (bytes.size() < limit) {
        // Shrinks the last request so the result never passes the limit: with a limit of 1048577,
        // sixteen full chunks give 1048576 bytes and the next request is for 1.
        auto const want = std::min(chunk.size(), limit - bytes.size());
        auto const got = (*stream)->read(std::span(chunk.data(), want));
        // A read error discards the bytes already gathered, so a partial entry is never returned
        // as a whole one.
        if (!got)
            return std::nullopt;
        if (*got == 0)
            break;
        bytes.append(reinterpret_cast<char const*>(chunk.data()), *got);
    }
    return bytes;
}

static bool names_folder_or_link(zip::EntryInfo const& entry)
{
    if (!entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\'))
        return true;
    // The top four mode bits hold the Unix file type, and 0xA000 is a symbolic link: 0xA1FF
    // matches, a regular file's 0x81A4 does not. An entry without a mode is not taken for a link.
    auto const mode = entry.unix_mode();
    return mode && (*mode & 0xF000) == 0xA000;
}

std::expected<TemplatePackageManifestV2, std::string> parse_manifest(zip::Reader const& archive)
{
    std::optional<std::size_t> manifest_index;
    // The first match wins and ends the scan. A name that cannot be normalised fails the parse
    // only if it comes before the manifest.
    for (std::size_t i = 0; i < archive.entry_count() && !manifest_index; ++i) {
        auto const name = package::package_path::normalize_package_path(archive.entry(i).name, package::package_path::PACKAGE_DEPTH_LIMIT);
        if (!name)
            return std::unexpected(name.error());
        if (*name == PACKAGE_MANIFEST_NAME)
            manifest_index = i;
    }
    if (!manifest_index)
        return std::unexpected(std::string(LEGACY_V1));
    auto const& entry = archive.entry(*manifest_index);
    // Refuses on the declared size before anything is decompressed; the count after reading covers
    // an entry that yields more than it declared.
    if (entry.uncompressed_size > MAX_MANIFEST_BYTES)
        return std::unexpected(str_cat(MANIFEST_SIZE_EXCEEDED, ":", entry.uncompressed_size, ":", MAX_MANIFEST_BYTES));
    if (names_folder_or_link(entry))
        return std::unexpected(std::string(MANIFEST_INVALID));
    // One byte above the maximum tells a manifest of exactly 1048576 bytes, which is accepted,
    // from a longer one.
    auto const bytes = read_archive_entry(archive, *manifest_index, MAX_MANIFEST_BYTES + 1);
    if (!bytes)
        return std::unexpected(std::string(INVALID_ZIP));
    if (bytes->size() > MAX_MANIFEST_BYTES)
        return std::unexpected(str_cat(MANIFEST_SIZE_EXCEEDED, ":", bytes->size(), ":", MAX_MANIFEST_BYTES));
    auto const value = strict_json::parse(*bytes, MAX_PACKAGE_JSON_DEPTH);
    if (!value)
        return std::unexpected(std::string(MANIFEST_INVALID));
    // The format decides before the record is read, so an older or newer manifest is told apart from a broken one.
    auto const format = value->is_object() ? value->find("format_version") : value->end();
    // A value that is not an object, or a version that is absent, negative, fractional or text,
    // counts as legacy just as 1 does. Versions 0 and 3 go on to the unsupported error.
    if (format == value->end() || !format->is_number_unsigned() || format->get<std::uint64_t>() == 1)
        return std::unexpected(std::string(LEGACY_V1));
    if (format->get<std::uint64_t>() != 2)
        return std::unexpected(std::string(UNSUPPORTED_VERSION));
    auto manifest = read_package_manifest(*value);
    if (!manifest)
        return std::unexpected(std::string(MANIFEST_INVALID));
    return manifest;
}

static void append_digest_string(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (char const c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative; the cast makes it 195
        // before the lookup.
        auto const byte = static_cast<unsigned char>(c);
        if (json_text::is_json_run_stop(byte, json_text::HighBytes::Plain)) {
            auto const escape = json_text::json_escape(byte);
            out.append(escape.text, escape.size);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// Neither sorts nor checks the list, so the same files in another order give another digest.
std::expected<std::string, std::string> canonical_package_digest(
    std::span<TemplatePackageFile const> files, std::uint8_t dependency_layout_version)
{
    // These bytes are hashed as they stand: a changed space, key order or escape would alter the
    // digest of every package. The cast has the layout version written as a number, not as a
    // character. With layout 1 and no files the input is
    // {"format_version":2,"dependency_layout_version":1,"files":[]}.
    std::string input = str_cat(R"({"format_version":2,"dependency_layout_version":)",
        static_cast<unsigned>(dependency_layout_version), R"(,"files":[)");
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0)
            input.push_back(',');
        input += R"({"path":)";
        append_digest_string(input, files[i].path);
        input += str_cat(R"(,"size":)", files[i].size, R"(,"sha256":)");
        append_digest_string(input, files[i].sha256);
        input.push_back('}');
    }
    input += "]}";
    return sha256_digest(input);
}

} // namespace template_package_broker
