#include "template_package_broker/package/package_files.h"

#include "file_system/file_system.h"
#include "file_system/file_system_below.h"
#include "support/sha256.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/package/neighbours.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/foundation/regular_file_reads.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace template_package_broker {

namespace {

struct ImportRecordCap {
    std::string_view path;
    std::uint64_t cap;
};

constexpr std::array<ImportRecordCap, 3> IMPORT_RECORD_CAPS { {
    { "template-import-source.json", 65'536 },
    { "template-import-receipt.json", 65'536 },
    { ".template-import-baseline.json", 1'906'065'408 },
} };

// The record of the regular file `name` in the open folder.
std::expected<TemplatePackageFile, std::string> collected_file_record(int folder, std::string const& name, std::string package_path)
{
    sha256::Sha256 hash;
    auto const read = stream_regular_no_follow_at(folder, name, MAX_COLLECTED_FILE_BYTES, [&](std::string_view piece) {
        hash.update(piece);
    });
    if (!read) {
        switch (read.error()) {
        case RegularReadError::Failed: return std::unexpected(std::string(STAGE_FAILED));
        case RegularReadError::NotRegular: return std::unexpected(std::string(NON_REGULAR_FILE));
        case RegularReadError::TooLarge: return std::unexpected(std::string(FILE_TOO_LARGE));
        case RegularReadError::Cancelled: return std::unexpected(std::string(CANCELLED));
        }
    }
    return TemplatePackageFile {
        .path = std::move(package_path), .size = *read, .sha256 = std::string(DIGEST_PREFIX) + hash.finish_hex()
    };
}

// NB: The walk holds each folder open and goes by name below it, carrying the folder's package path down: no
// whole path is resolved or taken apart again for each file. An entry's package path is its folder's joined to its
// name, normalised as relative_package_path would give it.
std::expected<void, std::string> collect_in_folder(std::filesystem::path const& dir, int folder,
    std::string const& prefix, std::vector<TemplatePackageFile>& files, ImportRecordHashing hashing)
{
    auto checked = foundation::execution_cancel::check();
    if (!checked)
        return checked;
    auto const listed = file_system::list_directory_at(folder);
    if (!listed)
        return std::unexpected(std::string(STAGE_FAILED));
    for (auto const& entry : *listed) {
        checked = foundation::execution_cancel::check();
        if (!checked)
            return checked;
        if (entry.kind == file_system::EntryKind::Link)
            return std::unexpected(std::string(SYMLINK_FORBIDDEN));
        auto package_path = package::package_path::child_package_path(prefix, entry.name);
        if (!package_path)
            return std::unexpected(package_path.error());
        if (entry.kind == file_system::EntryKind::Directory) {
            // NB: A folder swapped for anything else since the listing fails its own listing (ENOTDIR).
            auto const below = file_system::open_no_follow_at(folder, entry.name, file_system::Access::Read);
            if (!below)
                return std::unexpected(std::string(STAGE_FAILED));
            auto walked = collect_in_folder(dir / entry.name, below->fd(), *package_path, files, hashing);
            if (!walked)
                return walked;
            continue;
        }
        if (entry.kind != file_system::EntryKind::RegularFile)
            return std::unexpected(std::string(NON_REGULAR_FILE));
        bool const at_root = package_path->find('/') == std::string::npos;
        if (at_root && *package_path == PACKAGE_MANIFEST_NAME)
            continue;
        if (at_root && hashing == ImportRecordHashing::Bounded) {
            auto const record = std::find_if(IMPORT_RECORD_CAPS.begin(), IMPORT_RECORD_CAPS.end(),
                [&](auto const& candidate) { return candidate.path == *package_path; });
            if (record != IMPORT_RECORD_CAPS.end()) {
                auto hashed = hash_regular(dir / entry.name, record->cap);
                if (!hashed)
                    return std::unexpected(hashed.error());
                files.push_back({ .path = std::move(*package_path), .size = hashed->bytes, .sha256 = hashed->digest });
                continue;
            }
        }
        auto file = collected_file_record(folder, entry.name, std::move(*package_path));
        if (!file)
            return std::unexpected(file.error());
        files.push_back(std::move(*file));
    }
    return {};
}

} // namespace

std::expected<void, std::string> collect_package_files_inner(std::filesystem::path const& root,
    std::filesystem::path const& dir, std::vector<TemplatePackageFile>& files, ImportRecordHashing hashing)
{
    auto checked = foundation::execution_cancel::check();
    if (!checked)
        return checked;
    auto const prefix = package::package_path::folder_package_path(root, dir);
    if (!prefix)
        return std::unexpected(prefix.error());
    // NB: The folder named is opened as a listing of it always was, its own links followed; below it none is.
    auto const opened = file_system::open_folder_below(dir, {});
    if (!opened)
        return std::unexpected(std::string(STAGE_FAILED));
    return collect_in_folder(dir, opened->fd(), *prefix, files, hashing);
}

} // namespace template_package_broker
