// The one walk that copies a template tree, shared by the portable copy and the plain tree copy: a rule says what
// becomes of each listed entry, the walk does the rest. Each folder's files go on one thread and folders go side
// by side on a few (the kernel serialises the creates of one folder, not those of different ones): the thread
// that lists a folder makes its subfolders, hands each over with both folders held open, then copies its own
// files by name. Nothing below the two roots is reached by a path again, so a folder swapped for a link while the
// walk runs is refused, never followed. Blocking file work on the caller's worker, under its cancellation scope.
// Private to installed/.
#pragma once

#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "template_package_broker/installed/portable_content.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace template_package_broker {

// What becomes of one listed entry.
enum class WalkedEntry {
    Skipped,
    Folder,           // made in the destination and walked
    File,             // copied (or moved, see PortableTransfer)
    LineageStripped,  // a TEMPLATE.md or WORKFLOW.md, read as UTF-8 and written without its lineage
};

// Decides for one entry, named by its path in the tree; an error fails the walk. Runs on any of the walk's
// threads, several at once.
using WalkRule = std::function<std::expected<WalkedEntry, std::string>(
    file_system::DirectoryEntry const& entry, std::filesystem::path const& tree_path)>;

struct TreeCopy {
    std::filesystem::path source;           // the folder whose entries are walked
    std::filesystem::path destination_root; // an entry goes to destination_root / its tree path
    std::filesystem::path tree_path;        // where `source` sits in its tree, the start of every entry's tree path
    PortableTransfer transfer = PortableTransfer::Copy;
    PortableDestination kind = PortableDestination::Kept;
    // When set, the folder destination_root names, held: the destination of `source` is reached from it by
    // descriptor (destination_root only names it then), so nothing above it is walked by its path.
    std::optional<file_system::HeldFolder> held_destination = std::nullopt;
};

// Makes the folder and its missing parents as the walk makes its destination, each opened without following a link
// below the app home (foundation/held_paths.h), and holds it: each new one flushed into its parent for a Kept
// destination, none for a Scratch one. Folders already there are kept. "template.package.stage_failed".
[[nodiscard]] std::expected<file_system::HeldFolder, std::string> make_copy_folders(
    std::filesystem::path const& folder, PortableDestination kind);

// Copies what `rule` keeps of the tree. The destination of `source` (destination_root / tree_path) is made with
// its missing parents once the first kept entry needs it; a kept folder is made in it before any of its files.
// When entries fail, the error is the one a walk going one entry after another in listing order would have met
// first. "template.package.stage_failed" for a listing, open, read, folder or write that fails, the rule's
// errors, copy_file_at's, "template.package.cancelled". A failed walk leaves what it wrote.
[[nodiscard]] std::expected<void, std::string> walk_tree_copy(TreeCopy const& copy, WalkRule const& rule);

} // namespace template_package_broker
