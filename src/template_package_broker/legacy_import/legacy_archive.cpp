/*
 * Takes a legacy ZIP from a path on disk to an unpacked template folder and returns the template's
 * title. stage_legacy_archive bounds and opens the file, and read_directory checks the entries and
 * picks the instruction file, both before anything is written. unpack_template then streams some
 * files into the folder, checks others as JSON and leaves the rest out; finish_template rewrites
 * the instruction text and adds the dependency manifest, and inspect_template reads the result
 * back. Sizes in the ZIP directory are claims, so stream_entry counts the real bytes again. Once
 * the folder exists, a failure removes it whole.
 */
#include "template_package_broker/legacy_import/legacy_import.h"

#include "file_system/file_system.h"
#include "support/ascii.h"
#include "support/strict_json.h"
#include "support/utf8.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/package/staging_tree.h"
#include "template_package_broker/installed/template_lineage.h"
#include "template_package_broker/package/zip_metadata.h"
#include "zip/reader.h"

#include <array>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace template_package_broker::legacy_import {

namespace {

// Keeps the type bits of a Unix mode and drops the permissions: 0100644 & 0170000 is 0100000, a
// regular file.
constexpr std::uint32_t UNIX_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_LINK = 0120000;
constexpr std::uint32_t UNIX_FILE = 0100000;
constexpr std::uint32_t UNIX_FOLDER = 0040000;
constexpr std::size_t LEGACY_COPY_CHUNK = 65'536;
constexpr std::string_view INSTRUCTION_NAMES[] = { "template.md", "workflow.md" };

std::unexpected<std::string> archive_error(std::string_view code) { return std::unexpected(std::string(code)); }

struct LegacyEntry {
    // Position in the archive, as open_entry needs it; it differs from the position in
    // LegacyTemplate::files once a folder entry has been left out.
    std::size_t index = 0;
    std::string path; // normalised
    bool folder = false;
    // Size the ZIP directory declares; unpack_entry compares it with what was really read.
    std::uint64_t size = 0;
};

struct LegacyTemplate {
    std::vector<LegacyEntry> files; // file entries in directory order
    std::size_t instruction = 0;    // index into `files`
    std::string prefix;             // "" or the top-level folder and "/"
};

bool is_instruction_name(std::string_view path)
{
    auto const slash = path.rfind('/');
    auto const last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (auto const name : INSTRUCTION_NAMES) {
        if (ascii::equals_ignoring_case(last, name))
            return true;
    }
    return false;
}

bool exceeds_ratio(zip::EntryInfo const& entry)
{
    // Zero counts as one byte, so an entry that claims no compressed data may still declare up to
    // 100 bytes.
    auto const compressed = std::max<std::uint64_t>(entry.compressed_size, 1);
    // Where the product would not fit in 64 bits, no declared size can exceed it.
    if (compressed > std::numeric_limits<std::uint64_t>::max() / MAX_LEGACY_COMPRESSION_RATIO)
        return false;
    // Multiplying avoids the rounding of a division: 10 compressed and 1001 unpacked bytes are
    // refused, though 1001 / 10 is 100 in integers.
    return entry.uncompressed_size > compressed * MAX_LEGACY_COMPRESSION_RATIO;
}

// Step 3 for one entry: its path and kind, refused by the first rule it breaks.
std::expected<LegacyEntry, std::string> check_entry(
    zip::EntryInfo const& entry, std::size_t index, std::set<std::string>& keys, std::uint64_t& total)
{
    auto path = package::package_path::normalize_entry_path(entry.name, package::package_path::PACKAGE_DEPTH_LIMIT);
    if (!path)
        return std::unexpected(path.error());
    // The key comes from the normalised path, and the set is shared by all entries, folders
    // included, so two spellings with one key are caught before either is unpacked.
    if (!keys.insert(package::package_path::collision_key(*path)).second)
        return archive_error(DUPLICATE_PATH);
    auto const mode = entry.unix_mode();
    // An entry without a Unix mode, or with no type bits in it, gets type 0 and passes as a
    // regular file unless its name ends in a slash.
    auto const type = mode ? (*mode & UNIX_TYPE_MASK) : 0;
    if (mode && type == UNIX_LINK)
        return archive_error(SYMLINK_FORBIDDEN);
    bool const folder = entry.name.ends_with('/') || (mode && type == UNIX_FOLDER);
    if (mode && type != 0 && type != UNIX_FILE && type != UNIX_FOLDER)
        return archive_error(NON_REGULAR_FILE);
    if (entry.uncompressed_size > MAX_LEGACY_FILE_BYTES)
        return archive_error(FILE_TOO_LARGE);
    total += entry.uncompressed_size; // each at most 150 MiB, at most 10,000 of them: no overflow
    if (total > MAX_LEGACY_TOTAL_BYTES)
        return archive_error(TOTAL_SIZE_EXCEEDED);
    if (exceeds_ratio(entry))
        return archive_error(COMPRESSION_RATIO_EXCEEDED);
    return LegacyEntry { index, std::move(*path), folder, entry.uncompressed_size };
}

// Steps 3 and 4: every entry checked, then the one instruction file chosen.
std::expected<LegacyTemplate, std::string> read_directory(zip::Reader const& archive)
{
    LegacyTemplate found;
    std::set<std::string> keys;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
        auto entry = check_entry(archive.entry(i), i, keys, total);
        if (!entry)
            return std::unexpected(entry.error());
        if (!entry->folder)
            found.files.push_back(std::move(*entry));
    }
    std::vector<std::size_t> root;
    std::vector<std::size_t> nested;
    for (std::size_t i = 0; i < found.files.size(); ++i) {
        auto const& path = found.files[i].path;
        if (!is_instruction_name(path))
            continue;
        // Slashes give the depth: "TEMPLATE.md" 0, "pack/TEMPLATE.md" 1, "a/b/TEMPLATE.md" 2.
        auto const depth = std::count(path.begin(), path.end(), '/');
        if (depth == 0)
            root.push_back(i);
        if (depth == 1)
            nested.push_back(i); // two folders deep is no candidate
    }
    // A file at the root hides the nested ones: "TEMPLATE.md" beside "docs/workflow.md" is a clear
    // choice. "template.md" and "workflow.md" both at the root are two candidates and are refused.
    auto const& candidates = root.empty() ? nested : root;
    if (candidates.size() != 1)
        return archive_error(MANIFEST_INVALID);
    found.instruction = candidates.front();
    auto const& chosen = found.files[found.instruction].path;
    // For "pack/TEMPLATE.md" the prefix is "pack/"; for a root file it is empty, and every path
    // starts with it.
    auto const slash = chosen.find('/');
    found.prefix = slash == std::string::npos ? std::string() : chosen.substr(0, slash + 1);
    return found;
}

// Reads an entry's bytes in chunks, handing each to `take`, which may stop the read by returning false; more than
// the largest file a legacy package may hold is "template.package.file_too_large".
template <class Take>
std::expected<std::uint64_t, std::string> stream_entry(zip::Reader const& archive, LegacyEntry const& entry, Take take)
{
    auto stream = archive.open_entry(entry.index);
    if (!stream)
        return archive_error(INVALID_ZIP);
    std::array<std::uint8_t, LEGACY_COPY_CHUNK> buffer {};
    std::uint64_t copied = 0;
    for (;;) {
        auto const got = (*stream)->read(buffer);
        if (!got)
            return archive_error(INVALID_ZIP);
        if (*got == 0)
            return copied;
        copied += *got;
        if (copied > MAX_LEGACY_FILE_BYTES)
            return archive_error(FILE_TOO_LARGE);
        auto taken = take(std::string_view(reinterpret_cast<char const*>(buffer.data()), *got));
        if (!taken)
            return std::unexpected(taken.error());
        // A stop asked for by take is no error, so the caller has to tell it from a complete read
        // itself.
        if (!*taken)
            return copied;
    }
}

// Step 8: one entry streamed into a new file below the staging folder and flushed.
std::expected<void, std::string> unpack_entry(
    zip::Reader const& archive, LegacyEntry const& entry, StagingTree& staging, std::string_view destination)
{
    auto created = staging.create_file(destination);
    if (!created)
        return archive_error(STAGE_FAILED);
    file_system::FileHandle const target = std::move(*created);
    auto copied = stream_entry(archive, entry, [&](std::string_view chunk) -> std::expected<bool, std::string> {
        if (!file_system::write_all(target, chunk))
            return archive_error(STAGE_FAILED);
        return true;
    });
    if (!copied)
        return std::unexpected(copied.error());
    // The total and ratio limits were checked on declared sizes; requiring the real count to match
    // makes them hold for the unpacked data too. An entry that declares 10 bytes and yields 12, or
    // 8, is refused.
    if (*copied != entry.size)
        return archive_error(FILE_TOO_LARGE);
    if (!file_system::sync_file(target))
        return archive_error(STAGE_FAILED);
    return {};
}

// Steps 7b and 7d: a manifest.json or template-dependencies.json of the archive, read as JSON, never unpacked.
std::expected<Json, std::string> read_metadata_entry(zip::Reader const& archive, LegacyEntry const& entry)
{
    if (entry.size > MAX_LEGACY_METADATA_BYTES)
        return archive_error(MANIFEST_INVALID);
    std::string bytes;
    auto read = stream_entry(archive, entry, [&](std::string_view chunk) -> std::expected<bool, std::string> {
        bytes.append(chunk);
        return bytes.size() <= MAX_LEGACY_METADATA_BYTES; // one byte past the bound is enough to refuse
    });
    if (!read)
        return std::unexpected(read.error());
    // Needed because the early stop above returns success: without it the cut-off text would go to
    // the parser.
    if (bytes.size() > MAX_LEGACY_METADATA_BYTES)
        return archive_error(MANIFEST_INVALID);
    auto value = strict_json::parse(bytes, MAX_PACKAGE_JSON_DEPTH);
    if (!value)
        return archive_error(MANIFEST_INVALID);
    return std::move(*value);
}

std::expected<void, std::string> check_legacy_manifest(Json const& manifest)
{
    // The manifest can only veto: a value that is no object and an object without format_version
    // both pass. A version of 1 passes, 2 or the string "1" does not.
    if (!manifest.is_object())
        return {};
    auto const version = manifest.find("format_version");
    if (version != manifest.end() && (!version->is_number_unsigned() || version->get<std::uint64_t>() != 1))
        return archive_error(UNSUPPORTED_VERSION);
    return {};
}

std::expected<void, std::string> check_legacy_dependencies(Json const& manifest)
{
    if (!manifest.is_object())
        return archive_error(MANIFEST_INVALID);
    auto const version = manifest.find("schema_version");
    auto const dependencies = manifest.find("dependencies");
    // Both fields have to be there, unlike in check_legacy_manifest. finish_template writes an
    // empty dependency manifest in any case, so accepting a filled list would lose its entries
    // without a word.
    bool const empty = version != manifest.end() && version->is_number_unsigned() && version->get<std::uint64_t>() == 1
        && dependencies != manifest.end() && dependencies->is_array() && dependencies->empty();
    if (!empty)
        return archive_error(MANIFEST_INVALID);
    return {};
}

// Step 7 for one file entry of the template.
std::expected<void, std::string> unpack_template_entry(
    zip::Reader const& archive, LegacyTemplate const& found, std::size_t i, StagingTree& staging)
{
    auto const& entry = found.files[i];
    if (!entry.path.starts_with(found.prefix))
        return {};
    auto const rel = std::string_view(entry.path).substr(found.prefix.size());
    // Exact names directly below the prefix; these are checked here and then dropped, which leaves
    // the name template-dependencies.json free for finish_template.
    if (rel == "manifest.json" || rel == "template-dependencies.json") {
        auto value = read_metadata_entry(archive, entry);
        if (!value)
            return std::unexpected(value.error());
        return rel == "manifest.json" ? check_legacy_manifest(*value) : check_legacy_dependencies(*value);
    }
    if (rel.starts_with("dependencies/"))
        return archive_error(MANIFEST_INVALID);
    // Chosen by index, not by name, so "workflow.md" or "Template.MD" is also stored under the one
    // name that finish_template opens.
    if (i == found.instruction)
        return unpack_entry(archive, entry, staging, "TEMPLATE.md");
    // The prefix is gone by now: "pack/attachments/a.png" lands in "attachments/a.png".
    if (rel.starts_with("attachments/"))
        return unpack_entry(archive, entry, staging, rel);
    return {};
}

std::expected<void, std::string> replace_staged_file(
    file_system::HeldFolder const& staging, std::string const& name, std::string_view bytes)
{
    auto opened = staging.open_file(name, file_system::Access::ReadWrite);
    // Truncating comes first, as the new text may be shorter and the old tail would remain behind
    // it. The chain stops at the first failure.
    if (!opened || !file_system::truncate_file(*opened) || !file_system::write_all(*opened, bytes)
        || !file_system::sync_file(*opened))
        return archive_error(STAGE_FAILED);
    return {};
}

// Step 9: the instruction text without placeholders and lineage, and the empty dependency manifest.
std::expected<void, std::string> finish_template(file_system::HeldFolder const& staging)
{
    std::string const instruction = "TEMPLATE.md";
    auto bytes = file_system::read_regular_file_at(staging.fd(), instruction, MAX_LEGACY_FILE_BYTES);
    if (!bytes || !utf8::is_valid(*bytes))
        return archive_error(MANIFEST_INVALID);
    if (bytes->find("${skill:") != std::string::npos || bytes->find("${connector:") != std::string::npos)
        return archive_error(MANIFEST_INVALID);
    // strip_template_lineage drops the leading byte-order marks as well.
    auto replaced = replace_staged_file(staging, instruction, strip_template_lineage(*bytes));
    if (!replaced)
        return replaced;
    return import_transaction::write_new_at(staging, "template-dependencies.json", EMPTY_DEPENDENCY_MANIFEST);
}

std::expected<std::string, std::string> unpack_template(zip::Reader const& archive, LegacyTemplate const& found,
    std::filesystem::path const& staging, file_system::HeldFolder const& held)
{
    auto tree = StagingTree::create(staging);
    if (!tree)
        return archive_error(STAGE_FAILED);
    for (std::size_t i = 0; i < found.files.size(); ++i) {
        auto unpacked = unpack_template_entry(archive, found, i, **tree);
        if (!unpacked)
            return std::unexpected(unpacked.error());
    }
    // Comes after the loop because it reads back the TEMPLATE.md unpacked there; the inspection
    // below then sees the final text.
    auto finished = finish_template(held);
    if (!finished)
        return std::unexpected(finished.error());
    return inspect_template(staging);
}

} // namespace

std::expected<std::string, std::string> stage_legacy_archive(
    std::filesystem::path const& archive_path, std::filesystem::path const& staging)
{
    auto info = file_system::entry_info(archive_path);
    if (!info || info->kind != file_system::EntryKind::RegularFile)
        return archive_error(INVALID_ZIP);
    if (info->size > MAX_LEGACY_ARCHIVE_BYTES)
        return archive_error(COMPRESSED_SIZE_EXCEEDED);
    auto file = file_system::open_no_follow(archive_path, file_system::Access::Read);
    if (!file)
        return archive_error(INVALID_ZIP);
    // The path may name something else by the time it is opened, so kind and size are taken again
    // from the handle; the size read here is the one the ZIP reader works with.
    auto opened = file_system::handle_info(*file);
    if (!opened || opened->kind != file_system::EntryKind::RegularFile || opened->size > MAX_LEGACY_ARCHIVE_BYTES)
        return archive_error(INVALID_ZIP);
    // The pre-check bounds what the reader allocates for a directory that lies about itself.
    if (auto prechecked = package::zip_metadata::validate(file->fd()); !prechecked)
        return archive_error(prechecked.error().starts_with(METADATA_ENTRY_COUNT_EXCEEDED) ? FILE_COUNT_EXCEEDED : INVALID_ZIP);
    // The source works on the raw descriptor, so file has to stay open until unpacking is done.
    zip::FileSource const source(file->fd(), opened->size);
    auto archive = zip::Reader::open(source);
    if (!archive)
        return archive_error(INVALID_ZIP);
    // check_entry relies on this bound when it adds up sizes without an overflow check.
    if ((*archive)->entry_count() > MAX_LEGACY_ENTRIES)
        return archive_error(FILE_COUNT_EXCEEDED);
    // Runs before the folder is made, so a refused directory leaves nothing on disk.
    auto found = read_directory(**archive);
    if (!found)
        return std::unexpected(found.error());
    auto const made = hold_parent(staging);
    // S_IRWXU lets only the owner read, write or enter the folder. A failure here returns without
    // the removal below, so a folder this call did not make is left alone.
    auto const folder = made ? made->parent.make_folder(made->name, S_IRWXU) : std::unexpected(made.error());
    if (!folder)
        return archive_error(STAGE_FAILED);
    auto title = unpack_template(**archive, *found, staging, *folder);
    if (!title)
        (void)made->parent.remove_tree(made->name); // the error counts; a leftover would only be scratch
    return title;
}

} // namespace template_package_broker::legacy_import
