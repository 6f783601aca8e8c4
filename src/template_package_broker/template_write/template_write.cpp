#include "template_package_broker/template_write/template_write.h"

#include "root_support/user_temporaries.h"
#include "file_system/file_system.h"
#include "support/sha256.h"
#include "support/system_error.h"
#include "support/utf8.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace template_write {

namespace fs = std::filesystem;

static constexpr std::string_view TEMPLATE_SYNC_PREFIX = ".template-sync-";
static constexpr std::string_view TEMPLATE_BACKUP_SUFFIX = ".backup";
static constexpr std::string_view TEMPLATE_TEMPORARY_SUFFIX = ".tmp";
static constexpr std::string_view TEMPLATE_UNRESTORED_SUFFIX = ".unrestored";

PoisonableMutex<std::monostate>& WRITER()
{
    static PoisonableMutex<std::monostate> writer;
    return writer;
}

std::atomic<std::uint64_t>& NEXT()
{
    static std::atomic<std::uint64_t> next { 0 };
    return next;
}

static std::string commit_nonce()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const nanos = since_epoch.count() < 0
        ? 0
        : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    auto const counter = NEXT().fetch_add(1);
    return std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" + std::to_string(counter);
}

static std::unexpected<std::string> template_write_failure(int error_number)
{
    return std::unexpected(os_error_text(error_number));
}

// Opened without following a final link (ELOOP) and without blocking on a FIFO, then refused unless the
// descriptor is a regular file: reading a FIFO or a device could block under WRITER and stall every later save.
static std::expected<file_system::FileHandle, std::string> checked_regular_file(
    std::expected<file_system::FileHandle, SystemError> file)
{
    if (!file)
        return template_write_failure(file.error().error_number);
    auto const info = file_system::handle_info(*file);
    if (!info)
        return template_write_failure(info.error().error_number);
    if (info->kind == file_system::EntryKind::Directory)
        return template_write_failure(EISDIR);
    if (info->kind != file_system::EntryKind::RegularFile)
        return template_write_failure(EINVAL);
    return std::move(*file);
}

// A file of the template's open folder, or (folder -1) an attachment by its canonical path.
struct FileInFolder {
    int folder = -1;
    fs::path path; // the name alone when `folder` is open
};

static std::expected<file_system::FileHandle, std::string> open_regular_file(FileInFolder const& file)
{
    if (file.folder < 0)
        return checked_regular_file(file_system::open_no_follow(file.path, file_system::Access::Read));
    return checked_regular_file(file_system::open_no_follow_at(file.folder, file.path.string(), file_system::Access::Read));
}

// Hands each piece of a regular file's bytes to `take`; a link in the last place fails (ELOOP) instead of being
// read through.
template <typename Take>
static std::expected<void, std::string> read_regular_file_pieces(FileInFolder const& path, Take&& take)
{
    auto file = open_regular_file(path);
    if (!file)
        return std::unexpected(std::move(file.error()));
    std::array<char, 65'536> buffer {};
    for (;;) {
        auto got = file_system::read_some(*file, buffer);
        if (!got)
            return template_write_failure(got.error().error_number);
        if (*got == 0)
            return {};
        take(std::string_view(buffer.data(), *got));
    }
}

static std::expected<std::string, std::string> read_template_file(FileInFolder const& path)
{
    std::string bytes;
    auto read = read_regular_file_pieces(path, [&](std::string_view piece) { bytes.append(piece); });
    if (!read)
        return std::unexpected(std::move(read.error()));
    return bytes;
}

static std::expected<std::string, std::string> attachment_digest(fs::path const& path)
{
    sha256::Sha256 digest;
    auto read = read_regular_file_pieces(FileInFolder { .path = path }, [&](std::string_view piece) { digest.update(piece); });
    if (!read)
        return std::unexpected(std::move(read.error()));
    return digest.finish_hex();
}

static std::expected<void, std::string> check_template_dependencies(std::vector<Dependency> const& dependencies)
{
    for (auto const& [path, digest] : dependencies) {
        auto const actual = attachment_digest(path);
        if (!actual)
            return std::unexpected(actual.error());
        if (*actual != digest)
            return std::unexpected(std::string("template attachment changed during synchronization"));
    }
    return {};
}

// The template's folder, opened once by descriptor (no link followed on the way), and the names used in it; the
// paths name the files for the write-step hook and the answer.
struct CommitNames {
    file_system::HeldFolder folder;
    fs::path folder_path;
    std::string target;
    std::string temporary;
    std::string backup;

    [[nodiscard]] fs::path path_of(std::string const& name) const { return folder_path / name; }
    [[nodiscard]] FileInFolder in_folder(std::string const& name) const { return { folder.fd(), name }; }
};

// The new content under the temporary name, with the replaced file's permission bits: the temporary becomes the
// file, so a save changes its text and nothing else.
static std::expected<void, std::string> write_template_temporary(
    CommitNames const& names, std::string_view content, mode_t mode)
{
    auto created = file_system::create_new_with_mode_at(names.folder.fd(), names.temporary, mode, names.temporary);
    if (!created)
        return template_write_failure(created.error().error_number);
    auto written = file_system::write_all(*created, content);
    if (written)
        written = file_system::sync_file(*created);
    created->close();
    if (written)
        return {};
    (void)file_system::remove_file_at(names.folder.fd(), names.temporary, names.path_of(names.temporary)); // the write's failure counts
    return template_write_failure(written.error().error_number);
}

// From the rename of the target onwards: on failure the caller puts the target back from the backup.
static std::expected<void, std::string> publish_template(
    CommitNames const& names, std::string_view expected, std::vector<Dependency> const& dependencies)
{
    auto moved = file_system::rename_replace_at(names.folder.fd(), names.target, names.backup, names.path_of(names.backup));
    if (!moved)
        return template_write_failure(moved.error().error_number);
    auto const previous = read_template_file(names.in_folder(names.backup));
    if (!previous)
        return std::unexpected(previous.error());
    if (*previous != expected)
        return std::unexpected(std::string("template changed during synchronization"));
    auto const unchanged = check_template_dependencies(dependencies);
    if (!unchanged)
        return unchanged;
    // NB: A link, not a rename, so the temporary name stays until the end and one cleanup path serves every outcome.
    if (auto linked = file_system::link_no_replace_at(names.folder.fd(), names.temporary, names.target, names.path_of(names.target));
        !linked)
        return std::unexpected(
            "template conditional publish failed: " + os_error_text(linked.error().error_number));
    return {};
}

// Puts the previous content back under the target's name. When that link fails the backup is the only copy of
// the old text, so it leaves the backup name that later saves prune (a failed rename keeps it where it is).
static void restore_from_backup(CommitNames const& names, std::string const& unrestored)
{
    auto const kept = file_system::entry_info_at(names.folder.fd(), names.backup);
    if (!kept || kept->kind == file_system::EntryKind::Missing)
        return;
    if (file_system::link_no_replace_at(names.folder.fd(), names.backup, names.target, names.path_of(names.target)))
        return;
    (void)file_system::rename_no_replace_at(names.folder.fd(), names.backup, unrestored, names.path_of(unrestored));
}

static std::expected<fs::path, std::string> commit_template_locked(fs::path const& target, std::string_view expected,
    std::string_view content, std::vector<Dependency> const& dependencies)
{
    if (!target.has_parent_path() || target.parent_path() == target)
        return std::unexpected(std::string("template path has no parent"));
    // A save of this file that a kill stopped is settled first: its old text is back in place before it is read.
    user_temporaries::settle_leftovers(target);
    auto const nonce = commit_nonce();
    // NB: The target is canonical, so a link on the way to its folder means a folder was swapped since: ELOOP.
    auto folder = file_system::open_folder_no_follow(target.parent_path(), file_system::MissingFolders::Refuse);
    if (!folder)
        return template_write_failure(folder.error().error_number);
    CommitNames const names { .folder = file_system::HeldFolder::adopt(std::move(*folder), target.parent_path()),
        .folder_path = target.parent_path(),
        .target = target.filename().string(),
        .temporary = std::string(TEMPLATE_SYNC_PREFIX) + nonce + std::string(TEMPLATE_TEMPORARY_SUFFIX),
        .backup = std::string(TEMPLATE_SYNC_PREFIX) + nonce + std::string(TEMPLATE_BACKUP_SUFFIX) };

    struct stat status {};
    if (::fstatat(names.folder.fd(), names.target.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return template_write_failure(errno);
    if (S_ISLNK(status.st_mode))
        return std::unexpected(std::string("template symlink rejected"));
    auto const before = check_template_dependencies(dependencies);
    if (!before)
        return std::unexpected(before.error());
    auto const current = read_template_file(names.in_folder(names.target));
    if (!current)
        return std::unexpected(current.error());
    if (*current != expected)
        return std::unexpected(std::string("template changed during synchronization"));
    // Dropped once the temporary is gone; a kill before that leaves it for the next start to settle.
    auto const journal = user_temporaries::record_template_save_siblings(target, nonce);
    auto const written = write_template_temporary(names, content, status.st_mode & 07777);
    if (!written)
        return std::unexpected(written.error());

    auto const published = publish_template(names, expected, dependencies);
    if (published)
        prune_old_backups(names.folder, names.backup);
    if (!published)
        restore_from_backup(names, std::string(TEMPLATE_SYNC_PREFIX) + nonce + std::string(TEMPLATE_UNRESTORED_SUFFIX));
    // On success the target keeps the content through its own link.
    (void)file_system::remove_file_at(names.folder.fd(), names.temporary, names.path_of(names.temporary));
    if (!published)
        return std::unexpected(published.error());
    return names.path_of(names.backup);
}

std::expected<fs::path, std::string> commit(fs::path const& target, std::string_view expected,
    std::string_view content, std::vector<Dependency> const& dependencies)
{
    // NB: The lock is held through the file work and the hashing on purpose: two saves of one file must not
    // interleave their checks and renames.
    auto outcome = WRITER().with_locked([&](std::monostate&) { return commit_template_locked(target, expected, content, dependencies); });
    if (!outcome)
        return std::unexpected(std::string("template writer lock poisoned"));
    return std::move(*outcome);
}

static bool is_sync_backup_name(std::string_view name)
{
    return name.size() >= TEMPLATE_SYNC_PREFIX.size() && name.starts_with(TEMPLATE_SYNC_PREFIX) && name.ends_with(TEMPLATE_BACKUP_SUFFIX);
}

void prune_old_backups(file_system::HeldFolder const& folder, std::string const& keep)
{
    auto const listed = folder.list();
    if (!listed)
        return;
    for (auto const& entry : *listed) {
        if (entry.name == keep)
            continue;
        if (entry.kind == file_system::EntryKind::Directory || entry.kind == file_system::EntryKind::Link)
            continue;
        if (!is_sync_backup_name(utf8::lossy(entry.name)))
            continue;
        (void)folder.remove_file(entry.name); // pruning is tidying; a file left behind harms nothing
    }
}

} // namespace template_write
