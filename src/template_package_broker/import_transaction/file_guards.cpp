#include "template_package_broker/import_transaction/file_guards.h"

#include "support/sha256.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"

#include <array>
#include <cerrno>

namespace template_package_broker::import_transaction {

namespace {

constexpr std::size_t GUARD_CHUNK_BYTES = 65'536;

std::unexpected<std::string> guard_error(std::string_view code) { return std::unexpected(std::string(code)); }

// Reads the open file to its end in 64 KiB chunks, handing each to `take`; more than `cap` bytes stop the read
// with "template.package.file_too_large" (the file grew after its size was checked).
template <class Take>
std::expected<std::uint64_t, std::string> stream_bounded(file_system::FileHandle const& file, std::uint64_t cap, Take take)
{
    std::array<char, GUARD_CHUNK_BYTES> buffer {};
    std::uint64_t total = 0;
    for (;;) {
        auto got = file_system::read_some(file, buffer);
        if (!got)
            return guard_error(IMPORT_RECOVERY_REQUIRED);
        if (*got == 0)
            return total;
        total += *got;
        if (total > cap)
            return guard_error(FILE_TOO_LARGE);
        take(std::string_view(buffer.data(), *got));
    }
}

// Every entry below the folder is a regular file or a folder: a link anywhere gives
// "template.package.symlink_forbidden", a FIFO, socket or device "template.package.non_regular_file".
std::expected<void, std::string> check_tree_kinds(file_system::HeldFolder const& directory)
{
    auto entries = directory.list();
    if (!entries)
        return guard_error(STAGE_FAILED);
    for (auto const& entry : *entries) {
        if (entry.kind == file_system::EntryKind::Missing)
            return guard_error(STAGE_FAILED);
        if (entry.kind == file_system::EntryKind::Link)
            return guard_error(SYMLINK_FORBIDDEN);
        if (entry.kind == file_system::EntryKind::Other)
            return guard_error(NON_REGULAR_FILE);
        if (entry.kind == file_system::EntryKind::RegularFile)
            continue;
        auto below = directory.folder_below(entry.name);
        if (!below)
            return guard_error(below.error().error_number == ELOOP ? SYMLINK_FORBIDDEN : STAGE_FAILED);
        auto checked = check_tree_kinds(*below);
        if (!checked)
            return checked;
    }
    return {};
}

} // namespace

// A folder on the way that could not be held, read as a look by the whole path read it: a link there is
// "template.package.symlink_forbidden", anything else (missing, a file on the way) as a missing entry.
static std::unexpected<std::string> unheld_parent_error(SystemError const& error)
{
    return guard_error(error.error_number == ELOOP ? SYMLINK_FORBIDDEN : IMPORT_RECOVERY_REQUIRED);
}

std::expected<void, std::string> require_directory(std::filesystem::path const& path)
{
    auto entry = hold_parent(path);
    if (!entry)
        return unheld_parent_error(entry.error());
    return require_directory_at(entry->parent, entry->name);
}

std::expected<void, std::string> require_directory_at(file_system::HeldFolder const& parent, std::string const& name)
{
    auto info = parent.entry_info(name);
    if (!info || info->kind == file_system::EntryKind::Missing)
        return guard_error(IMPORT_RECOVERY_REQUIRED);
    if (info->kind == file_system::EntryKind::Link)
        return guard_error(SYMLINK_FORBIDDEN);
    if (info->kind != file_system::EntryKind::Directory)
        return guard_error(PATH_INVALID);
    return {};
}

std::expected<void, std::string> ensure_directory(std::filesystem::path const& path)
{
    auto entry = hold_parent(path);
    if (!entry)
        return guard_error(STAGE_FAILED);
    auto made = entry->parent.make_folder(entry->name, IMPORT_FOLDER_MODE);
    if (!made && made.error().error_number != EEXIST)
        return guard_error(STAGE_FAILED);
    if (made && !entry->parent.sync())
        return guard_error(STAGE_FAILED);
    return require_directory_at(entry->parent, entry->name);
}

std::expected<file_system::FileHandle, std::string> open_regular_file(
    std::filesystem::path const& path, std::uint64_t cap, Writable writable)
{
    auto entry = hold_parent(path);
    if (!entry)
        return unheld_parent_error(entry.error());
    return open_regular_file_at(entry->parent, entry->name, cap, writable);
}

std::expected<file_system::FileHandle, std::string> open_regular_file_at(
    file_system::HeldFolder const& folder, std::string const& name, std::uint64_t cap, Writable writable)
{
    auto info = folder.entry_info(name);
    if (!info || info->kind == file_system::EntryKind::Missing)
        return guard_error(IMPORT_RECOVERY_REQUIRED);
    if (info->kind == file_system::EntryKind::Link)
        return guard_error(SYMLINK_FORBIDDEN);
    // A FIFO, socket or device is no more a file to read than a folder is.
    if (info->kind != file_system::EntryKind::RegularFile)
        return guard_error(NON_REGULAR_FILE);
    if (info->size > cap)
        return guard_error(FILE_TOO_LARGE);
    auto file = folder.open_file(name, writable == Writable::Yes ? file_system::Access::ReadWrite : file_system::Access::Read);
    if (!file)
        // A folder or anything else swapped in after the look fails the open's own check; refused as below.
        return guard_error(file.error().error_number == EISDIR || file.error().error_number == EINVAL
                ? FILE_TOO_LARGE
                : IMPORT_RECOVERY_REQUIRED);
    auto opened = file_system::handle_info(*file);
    if (!opened)
        return guard_error(IMPORT_RECOVERY_REQUIRED);
    // NB: What was swapped in between the look and the open is refused here, whatever it turned out to be.
    if (opened->kind != file_system::EntryKind::RegularFile || opened->size > cap)
        return guard_error(FILE_TOO_LARGE);
    return std::move(*file);
}

std::expected<void, std::string> write_new(std::filesystem::path const& path, std::string_view bytes, mode_t mode)
{
    auto entry = hold_parent(path);
    if (!entry)
        return guard_error(STAGE_FAILED);
    return write_new_at(entry->parent, entry->name, bytes, mode);
}

std::expected<void, std::string> write_new_at(
    file_system::HeldFolder const& folder, std::string const& name, std::string_view bytes, mode_t mode)
{
    auto file = folder.create_file(name, mode);
    if (!file)
        return std::unexpected(stage_failed_text(file.error().error_number));
    if (auto written = file_system::write_all(*file, bytes); !written)
        return std::unexpected(stage_failed_text(written.error().error_number));
    if (auto synced = file_system::sync_file(*file); !synced)
        return std::unexpected(stage_failed_text(synced.error().error_number));
    return {};
}

std::expected<void, std::string> rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    auto source = hold_parent(from);
    auto target = hold_parent(to);
    if (!source || !target)
        return guard_error(INSTALL_CONFLICT);
    return rename_no_replace_at(source->parent, source->name, target->parent, target->name);
}

std::expected<void, std::string> rename_no_replace_at(file_system::HeldFolder const& from_folder,
    std::string const& from, file_system::HeldFolder const& to_folder, std::string const& to)
{
    if (!from_folder.rename(from, to_folder, to, file_system::Replace::Never))
        return guard_error(INSTALL_CONFLICT);
    // The move took the name out of the source folder too; flushed there as well, unless that is the target.
    if (!from_folder.stands_at(to_folder, ".") && !from_folder.sync())
        return guard_error(INSTALL_CONFLICT);
    return {};
}

std::expected<void, std::string> sync_tree(std::filesystem::path const& directory)
{
    auto entry = hold_parent(directory);
    if (!entry)
        return guard_error(STAGE_FAILED);
    return sync_tree_at(entry->parent, entry->name);
}

std::expected<void, std::string> sync_tree_at(file_system::HeldFolder const& parent, std::string const& name)
{
    auto folder = parent.folder_below(name);
    if (!folder)
        return guard_error(folder.error().error_number == ELOOP ? SYMLINK_FORBIDDEN : STAGE_FAILED);
    auto checked = check_tree_kinds(*folder);
    if (!checked)
        return checked;
    // One flush of the file system covers every file and folder of the tree, their names included, for about the
    // cost of one file's fsync; a flush per file costs a journal commit each.
    if (!file_system::sync_file_system(folder->fd(), folder->path()))
        return guard_error(STAGE_FAILED);
    return require_directory_at(parent, name);
}

static std::expected<std::string, std::string> read_whole(
    std::expected<file_system::FileHandle, std::string> file, std::uint64_t cap)
{
    if (!file)
        return std::unexpected(file.error());
    std::string content;
    auto read = stream_bounded(*file, cap, [&](std::string_view chunk) { content.append(chunk); });
    if (!read)
        return std::unexpected(read.error());
    return content;
}

static std::expected<HashedFile, std::string> hash_whole(
    std::expected<file_system::FileHandle, std::string> file, std::uint64_t cap)
{
    if (!file)
        return std::unexpected(file.error());
    sha256::Sha256 digest;
    auto read = stream_bounded(*file, cap, [&](std::string_view chunk) { digest.update(chunk); });
    if (!read)
        return std::unexpected(read.error());
    return HashedFile { *read, "sha256:" + digest.finish_hex() };
}

std::expected<std::string, std::string> read_regular(std::filesystem::path const& path, std::uint64_t cap)
{
    return read_whole(open_regular_file(path, cap, Writable::No), cap);
}

std::expected<std::string, std::string> read_regular_at(
    file_system::HeldFolder const& folder, std::string const& name, std::uint64_t cap)
{
    return read_whole(open_regular_file_at(folder, name, cap, Writable::No), cap);
}

std::expected<HashedFile, std::string> hash_regular(std::filesystem::path const& path, std::uint64_t cap)
{
    return hash_whole(open_regular_file(path, cap, Writable::No), cap);
}

std::expected<HashedFile, std::string> hash_regular_at(
    file_system::HeldFolder const& folder, std::string const& name, std::uint64_t cap)
{
    return hash_whole(open_regular_file_at(folder, name, cap, Writable::No), cap);
}

} // namespace template_package_broker::import_transaction
