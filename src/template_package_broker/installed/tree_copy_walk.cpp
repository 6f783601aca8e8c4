#include "template_package_broker/installed/tree_copy_walk.h"

#include "file_system/file_system_below.h"
#include "file_system/file_system_read.h"
#include "support/utf8.h"
#include "support/worker_group.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/regular_file_reads.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/installed/template_lineage.h"
#include "template_package_broker/package/package_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace template_package_broker {

namespace {

std::unexpected<std::string> walk_error(std::string_view code) { return std::unexpected(std::string(code)); }

// Where an entry stands in the order of a walk that went one entry after another: its index in each listing from
// the root down. Of two failures, the lesser is the one that walk would have met first; a folder's order is less
// than that of anything in it.
using WalkOrder = std::vector<std::uint32_t>;

// A folder to walk, both ends open. Only the root's destination may still be missing (`target` closed): it is
// made once an entry needs it.
struct WalkFolder {
    file_system::FileHandle source;
    file_system::FileHandle target;
    std::filesystem::path target_path; // the root to make; below it, names for the write-step hook only
    std::filesystem::path tree_path;
    WalkOrder order;
};

// What the threads of one walk share.
struct TreeWalk {
    TreeWalk(WalkRule const& walk_rule, TreeCopy const& copy)
        : rule(walk_rule)
        , transfer(copy.transfer)
        , kind(copy.kind)
        , held_destination(copy.held_destination)
        , tree_path(copy.tree_path)
    {
    }

    WalkRule const& rule;
    PortableTransfer const transfer;
    PortableDestination const kind;
    std::optional<file_system::HeldFolder> const held_destination;
    std::filesystem::path const tree_path; // the root's, below the held destination
    std::atomic<bool> failed { false };
    std::mutex mutex;
    WalkOrder failure_order; // guarded by mutex, as is failure
    std::string failure;     // empty after a failure whose record could not be allocated
    // NB: Declared last, so its threads are joined before anything they use goes.
    worker_group::WorkerGroup threads = foundation::tree_walk_group();

    // Keeps the failure that comes first in walk order.
    void fail(WalkOrder const& order, std::string_view error) noexcept
    {
        std::lock_guard lock(mutex);
        if (failed.load(std::memory_order_relaxed) && !(order < failure_order))
            return;
        try {
            failure_order = order;
            failure = error;
        } catch (std::bad_alloc const&) {
            failure_order.clear(); // before every entry: nothing can replace it
            failure.clear();
        }
        failed.store(true, std::memory_order_release);
    }

    // Whether the entry at `order` comes at or after a failure already met: nothing it does could change the
    // outcome, so it is left undone.
    [[nodiscard]] bool passed_failure(WalkOrder const& order)
    {
        if (!failed.load(std::memory_order_acquire))
            return false;
        std::lock_guard lock(mutex);
        return !(order < failure_order);
    }
};

// Opens the root's destination, making it (with its missing parents) first: below the held destination when the
// walk has one.
std::expected<void, std::string> open_root_target(
    WalkFolder& folder, PortableDestination kind, std::optional<file_system::HeldFolder> const& held, std::filesystem::path const& below)
{
    if (folder.target.is_open())
        return {};
    if (held) {
        auto opened = file_system::open_folder_below_at(held->fd(), held->path(), below, file_system::MissingFolders::Create, S_IRWXU);
        if (!opened)
            return walk_error(STAGE_FAILED);
        folder.target = std::move(*opened);
        return {};
    }
    auto made = make_copy_folders(folder.target_path, kind);
    if (!made)
        return std::unexpected(std::move(made.error()));
    auto opened = file_system::open_folder_below_at(made->fd(), made->path(), {});
    if (!opened)
        return walk_error(STAGE_FAILED);
    folder.target = std::move(*opened);
    return {};
}

// The folder `name` in the destination open at `parent`, made unless one is there already, and opened. A link
// or a file at the name fails the open.
std::expected<file_system::FileHandle, std::string> make_target_folder(
    WalkFolder const& parent, std::string const& name, PortableDestination kind)
{
    auto made = file_system::make_directory_at(parent.target.fd(), name, S_IRWXU, parent.target_path / name);
    if (made && kind == PortableDestination::Kept) {
        if (!file_system::sync_directory_at(parent.target.fd(), parent.target_path))
            return walk_error(STAGE_FAILED);
    } else if (!made && made.error().error_number != EEXIST) {
        return walk_error(STAGE_FAILED);
    }
    auto opened = file_system::open_folder_for_reading_at(parent.target.fd(), name);
    if (!opened)
        return walk_error(STAGE_FAILED);
    return std::move(*opened);
}

std::expected<void, std::string> copy_lineage_stripped(WalkFolder const& folder, std::string const& name, PortableDestination kind)
{
    auto text = read_regular_no_follow_at(folder.source.fd(), name, MAX_COLLECTED_FILE_BYTES);
    if (!text && text.error() == RegularReadError::Cancelled)
        return walk_error(CANCELLED);
    if (!text || !utf8::is_valid(*text))
        return walk_error(STAGE_FAILED);
    // NB: In scratch the file is made new: anything already at the name (a link, a FIFO, a file) fails the copy.
    // A kept tree may be refreshed in place, so an existing regular file there is emptied and rewritten; it is
    // opened without waiting and checked, so a FIFO or link is refused, never waited on or followed.
    auto const path = folder.target_path / name;
    auto file = kind == PortableDestination::Scratch
        ? file_system::create_new_with_mode_at(folder.target.fd(), name, 0600, path)
        : file_system::open_append_at(folder.target.fd(), name, 0600, file_system::AppendCreation::CreateOrKeep, path);
    if (!file || (kind == PortableDestination::Kept && !file_system::truncate_file(*file))
        || !file_system::write_all(*file, strip_template_lineage(*text)))
        return walk_error(STAGE_FAILED);
    return {};
}

// NB: A move that the file system refuses (another file system, no RENAME_NOREPLACE, anything at the target) is
// retried as a copy, whose checks and errors then decide.
std::expected<void, std::string> transfer_file(
    TreeWalk const& walk, WalkFolder const& folder, file_system::DirectoryEntry const& entry)
{
    if (walk.transfer == PortableTransfer::Move && entry.kind == file_system::EntryKind::RegularFile
        && file_system::move_file_unflushed_at(
            folder.source.fd(), entry.name, folder.target.fd(), entry.name, folder.target_path / entry.name))
        return {};
    using foundation::execution_cancel::CopyDestination;
    auto copied = foundation::execution_cancel::copy_file_at(folder.source.fd(), entry.name, folder.target.fd(),
        entry.name, walk.kind == PortableDestination::Scratch ? CopyDestination::New : CopyDestination::Replaced);
    if (!copied)
        return std::unexpected(std::move(copied.error()));
    return {};
}

void run_folder(TreeWalk& walk, WalkFolder& folder) noexcept;

// What the rule makes of one entry: a folder is made in the destination and handed over at once (or, with too many
// waiting, walked here), a file is kept in `files` for after every subfolder has gone.
std::expected<void, std::string> visit_entry(TreeWalk& walk, WalkFolder& folder, file_system::DirectoryEntry const& entry,
    WalkOrder const& order, std::vector<std::pair<std::size_t, WalkedEntry>>& files)
{
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return checked;
    auto tree_path = folder.tree_path / entry.name;
    auto const what = walk.rule(entry, tree_path);
    if (!what)
        return std::unexpected(what.error());
    if (*what == WalkedEntry::Skipped)
        return {};
    if (auto opened = open_root_target(folder, walk.kind, walk.held_destination, walk.tree_path); !opened)
        return opened;
    if (*what != WalkedEntry::Folder) {
        files.emplace_back(order.back(), *what);
        return {};
    }
    auto target = make_target_folder(folder, entry.name, walk.kind);
    if (!target)
        return std::unexpected(std::move(target.error()));
    auto source = file_system::open_folder_for_reading_at(folder.source.fd(), entry.name);
    if (!source)
        return walk_error(STAGE_FAILED);
    WalkFolder below { .source = std::move(*source), .target = std::move(*target),
        .target_path = folder.target_path / entry.name, .tree_path = std::move(tree_path), .order = order };
    walk.threads.submit([&walk, below = std::move(below)]() mutable { run_folder(walk, below); });
    return {};
}

// NB: A folder's subfolders are made and handed over before its first file is created, so the threads that take
// them create files in other folders while this one fills its own.
void walk_folder(TreeWalk& walk, WalkFolder& folder)
{
    if (walk.passed_failure(folder.order))
        return;
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return walk.fail(folder.order, checked.error());
    auto const entries = file_system::list_directory_at(folder.source.fd());
    if (!entries)
        return walk.fail(folder.order, STAGE_FAILED);
    auto order = folder.order;
    order.push_back(0);
    std::vector<std::pair<std::size_t, WalkedEntry>> files;
    for (std::size_t index = 0; index < entries->size(); ++index) {
        order.back() = static_cast<std::uint32_t>(index);
        if (walk.passed_failure(order))
            break;
        if (auto visited = visit_entry(walk, folder, (*entries)[index], order, files); !visited) {
            walk.fail(order, visited.error());
            break; // the files listed before it still go: one of them may fail first
        }
    }
    for (auto const& [index, what] : files) {
        order.back() = static_cast<std::uint32_t>(index);
        if (walk.passed_failure(order))
            return;
        auto const& entry = (*entries)[index];
        auto copied = foundation::execution_cancel::check();
        if (copied)
            copied = what == WalkedEntry::LineageStripped ? copy_lineage_stripped(folder, entry.name, walk.kind)
                                                          : transfer_file(walk, folder, entry);
        if (!copied)
            return walk.fail(order, copied.error());
    }
}

// The edge of every task of a walk: what is thrown (an allocation that fails) is the folder's failure.
void run_folder(TreeWalk& walk, WalkFolder& folder) noexcept
{
    try {
        walk_folder(walk, folder);
    } catch (...) {
        walk.fail(folder.order, STAGE_FAILED);
    }
}

} // namespace

std::expected<file_system::HeldFolder, std::string> make_copy_folders(
    std::filesystem::path const& folder, PortableDestination kind)
{
    // NB: A scratch tree is removed once its archive is written and flushed, so its folders are never flushed: a
    // flush of each new folder would commit the file system's journal once per folder.
    auto made = kind == PortableDestination::Scratch ? hold_folder(folder, file_system::MissingFolders::Create, S_IRWXU)
                                                     : hold_folder_durably(folder, S_IRWXU);
    if (!made)
        return walk_error(STAGE_FAILED);
    return std::move(*made);
}

std::expected<void, std::string> walk_tree_copy(TreeCopy const& copy, WalkRule const& rule)
{
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return checked;
    auto source = file_system::open_folder_for_reading(copy.source);
    if (!source)
        return walk_error(STAGE_FAILED);
    TreeWalk walk(rule, copy);
    auto target_path = copy.tree_path.empty() ? copy.destination_root : copy.destination_root / copy.tree_path;
    WalkFolder root { .source = std::move(*source), .target = {}, .target_path = std::move(target_path),
        .tree_path = copy.tree_path, .order = {} };
    run_folder(walk, root);
    walk.threads.wait();
    if (walk.failed.load(std::memory_order_acquire))
        return walk_error(walk.failure.empty() ? STAGE_FAILED : std::string_view(walk.failure));
    return {};
}

} // namespace template_package_broker
