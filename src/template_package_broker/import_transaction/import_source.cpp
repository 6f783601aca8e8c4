/*
 * Writes the record that ties a template folder to the digits of its archive, and tells whether
 * given bytes are such a record. The writer checks the digits before it touches the folder, then
 * does each file step through the held folder under one fixed name. The reader works on bytes
 * alone and answers every mismatch with a plain false.
 */
#include "template_package_broker/import_transaction/import_source.h"

#include "file_system/file_system.h"
#include "support/ascii.h"
#include "support/strict_json.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>

namespace template_package_broker {

namespace {

// Members beyond the two are not looked at, but they are still read: the package bound keeps that shallow.
constexpr std::size_t SOURCE_RECORD_DEPTH = MAX_PACKAGE_JSON_DEPTH;

std::unexpected<std::string> source_error(std::string_view code) { return std::unexpected(std::string(code)); }

} // namespace

std::expected<void, std::string> record_import_source(
    std::filesystem::path const& folder, std::string_view archive_sha256)
{
    // The check wants the prefixed digest text while the record holds bare digits, so the prefix
    // is added for the check alone. An argument that already carries it is refused.
    if (!is_sha256_digest(std::string(DIGEST_PREFIX) + std::string(archive_sha256)))
        return source_error(DIGEST_MISMATCH);
    // NB: The digits were checked above, so the writer cannot meet text it refuses.
    auto const bytes = Json { { "archive_sha256", std::string(archive_sha256) }, { "schema_version", 1 } }.dump();
    auto const held = hold_folder(folder);
    if (!held)
        return source_error(STAGE_FAILED);
    std::string const name(IMPORT_SOURCE_FILE);
    auto kind = held->entry_info(name);
    // Missing passes and leads straight to creation; a directory or a link under this name is
    // refused, not removed.
    if (!kind || kind->kind == file_system::EntryKind::Directory || kind->kind == file_system::EntryKind::Link)
        return source_error(STAGE_FAILED);
    if (kind->kind != file_system::EntryKind::Missing && !held->remove_file(name))
        return source_error(STAGE_FAILED);
    auto file = held->create_file(name, 0600);
    if (!file || !file_system::write_all(*file, bytes))
        return source_error(STAGE_FAILED);
    return {};
}

bool is_import_source_record(std::string_view bytes, SourceDigits digits)
{
    auto value = strict_json::parse(bytes, SOURCE_RECORD_DEPTH);
    if (!value || !value->is_object())
        return false;
    auto const version = value->find("schema_version");
    // read_u64 goes first, so get is reached only for a value it accepted; a version given as the
    // text "1" yields false.
    if (version == value->end() || !strict_json::read_u64(*version) || version->get<std::uint64_t>() != 1)
        return false;
    auto const archive = value->find("archive_sha256");
    if (archive == value->end() || !archive->is_string())
        return false;
    auto const& text = archive->get_ref<std::string const&>();
    if (digits == SourceDigits::LowerCase)
        return is_sha256_digest(std::string(DIGEST_PREFIX) + text);
    // Sixty-four times "A" passes here but not in the lower-case branch. The length needs its own
    // test because all_of is true for an empty text.
    return text.size() == 64
        && std::all_of(text.begin(), text.end(), [](char c) { return ascii::is_hex_digit(c); });
}

} // namespace template_package_broker
