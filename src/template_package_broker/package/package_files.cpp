#include "template_package_broker/package/package_files.h"

#include "file_system/file_system.h"
#include "file_system/file_system_below.h"
#include "file_system/file_system_read.h"
#include "support/sha256.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/package/neighbours.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/foundation/regular_file_reads.h"
#include "template_package_broker/foundation/worker_threads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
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

// What a walk over one tree has found so far, shared by the threads that walk its folders.
struct Collection {
    explicit Collection(ImportRecordHashing hashing)
        : hashing(hashing)
    {
    }

    ImportRecordHashing const hashing;
    std::mutex mutex;
    std::vector<TemplatePackageFile> files; // guarded by mutex, as is failure
    // The failure at the least package path among those met; a walk stops handing out folders at the first.
    std::optional<std::pair<std::string, std::string>> failure;
    std::atomic<bool> failed = false;
    // NB: Declared last, so its threads are joined before anything they use goes.
    worker_group::WorkerGroup threads = foundation::tree_walk_group();

    void fail(std::string const& at, std::string error)
    {
        std::lock_guard lock(mutex);
        if (!failure || at < failure->first)
            failure.emplace(at, std::move(error));
        failed = true;
    }
    void add(std::vector<TemplatePackageFile>& found)
    {
        std::lock_guard lock(mutex);
        files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
};

std::expected<TemplatePackageFile, std::string> listed_file_record(Collection const& collection,
    std::filesystem::path const& dir, int folder, std::string const& name, std::string package_path)
{
    bool const at_root = package_path.find('/') == std::string::npos;
    if (at_root && collection.hashing == ImportRecordHashing::Bounded) {
        auto const record = std::find_if(IMPORT_RECORD_CAPS.begin(), IMPORT_RECORD_CAPS.end(),
            [&](auto const& candidate) { return candidate.path == package_path; });
        if (record != IMPORT_RECORD_CAPS.end()) {
            auto hashed = hash_regular(dir / name, record->cap);
            if (!hashed)
                return std::unexpected(hashed.error());
            return TemplatePackageFile { .path = std::move(package_path), .size = hashed->bytes, .sha256 = hashed->digest };
        }
    }
    return collected_file_record(folder, name, std::move(package_path));
}

void collect_in_folder(Collection& collection, std::filesystem::path const& dir, file_system::FileHandle folder,
    std::string const& prefix);

// NB: A folder below is handed to whichever thread is free: files of many folders are read side by side.
void hand_over_folder(Collection& collection, std::filesystem::path dir, file_system::FileHandle folder, std::string prefix)
{
    collection.threads.submit([&collection, dir = std::move(dir), folder = std::move(folder), prefix = std::move(prefix)]() mutable {
        // NB: The edge of a worker thread: an exception (no memory for a record) fails the walk there.
        try {
            collect_in_folder(collection, dir, std::move(folder), prefix);
        } catch (...) {
            collection.fail(prefix, std::string(STAGE_FAILED));
        }
    });
}

// NB: The walk holds each folder open and goes by name below it, carrying the folder's package path down: no
// whole path is resolved or taken apart again for each file. An entry's package path is its folder's joined to its
// name, normalised as relative_package_path would give it.
void collect_in_folder(Collection& collection, std::filesystem::path const& dir, file_system::FileHandle folder,
    std::string const& prefix)
{
    auto const failed = [&](std::string const& at, std::string error) { collection.fail(at, std::move(error)); };
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return failed(prefix, std::move(checked.error()));
    auto const listed = file_system::list_directory_at(folder.fd());
    if (!listed)
        return failed(prefix, std::string(STAGE_FAILED));
    std::vector<TemplatePackageFile> found;
    for (auto const& entry : *listed) {
        if (collection.failed)
            return;
        if (auto checked = foundation::execution_cancel::check(); !checked)
            return failed(prefix, std::move(checked.error()));
        auto package_path = package::package_path::child_package_path(prefix, entry.name);
        if (entry.kind == file_system::EntryKind::Link)
            return failed(package_path ? *package_path : prefix, std::string(SYMLINK_FORBIDDEN));
        if (!package_path)
            return failed(prefix, std::move(package_path.error()));
        if (entry.kind == file_system::EntryKind::Directory) {
            // NB: A folder swapped for anything else since the listing fails this open (ENOTDIR).
            auto below = file_system::open_folder_for_reading_at(folder.fd(), entry.name);
            if (!below)
                return failed(*package_path, std::string(STAGE_FAILED));
            hand_over_folder(collection, dir / entry.name, std::move(*below), std::move(*package_path));
            continue;
        }
        if (entry.kind != file_system::EntryKind::RegularFile)
            return failed(*package_path, std::string(NON_REGULAR_FILE));
        if (package_path->find('/') == std::string::npos && *package_path == PACKAGE_MANIFEST_NAME)
            continue;
        auto file = listed_file_record(collection, dir, folder.fd(), entry.name, *package_path);
        if (!file)
            return failed(*package_path, std::move(file.error()));
        found.push_back(std::move(*file));
    }
    collection.add(found);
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
    auto opened = file_system::open_folder_below(dir, {});
    if (!opened)
        return std::unexpected(std::string(STAGE_FAILED));
    Collection collection(hashing);
    collect_in_folder(collection, dir, std::move(*opened), *prefix);
    collection.threads.wait();
    if (collection.failure)
        return std::unexpected(std::move(collection.failure->second));
    std::ranges::sort(collection.files, {}, &TemplatePackageFile::path);
    files.insert(files.end(), std::make_move_iterator(collection.files.begin()), std::make_move_iterator(collection.files.end()));
    return {};
}

} // namespace template_package_broker
