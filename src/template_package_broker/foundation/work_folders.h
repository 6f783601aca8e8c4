// The broker's work folders (publish, staged, exports, connector previews, local preparations, downloads) and
// their one sweep. Each entry made in them is claimed first (an owner record beside it) and made private; the
// sweep runs in the background at start and after each operation that made one, and removes what a crashed or
// finished process left: entries of processes no longer running, and entries older than their lifetime that
// no operation of this process holds. The sweep opens each folder from its base (the home, the cache) without
// following a link on the way and removes relative to it, so a link there, or one swapped in meanwhile, leads
// nowhere. Blocking file work; any thread. Removals are logged at info.
#pragma once

#include "file_system/held_folder.h"

#include <expected>
#include <filesystem>
#include <string>

namespace template_package_broker {

class TemplatePackageBrokerState;

// A work entry claimed for this process: the folder it lies in, held (reached from its base without following a
// link), and its name there. Everything done to the entry goes through `parent`, so a link swapped in for the
// parent, or for a folder above it, after the claim redirects nothing.
struct WorkEntry {
    file_system::HeldFolder parent;
    std::string name;

    // For messages, the write-step hook and callers that hand the path on; never walked again here.
    [[nodiscard]] std::filesystem::path path() const { return parent.path_of(name); }
};

// A work folder made for this process, and the folder itself held.
struct OwnedWorkFolder {
    WorkEntry entry;
    file_system::HeldFolder folder;
};

// An entry path lies below its base: the app home (held once, file_system/held_folder.h) or the app cache (opened
// as its path says). The folders between the base and the entry are made private (0700) where missing and each is
// opened without following a link, so a link anywhere below the base refuses the claim instead of leading
// elsewhere. A path below neither base is walked from the root the same way. "template.package.stage_failed" on
// any failure.

// Claims `entry` for this process and makes it a new private (0700) folder (a fresh reference names it).
[[nodiscard]] std::expected<OwnedWorkFolder, std::string> make_owned_work_folder(std::filesystem::path const& entry);
// The same below the cache folder `cache` that the caller names.
[[nodiscard]] std::expected<OwnedWorkFolder, std::string> make_owned_work_folder_in_cache(
    std::filesystem::path const& cache, std::filesystem::path const& entry);

// Only claims `entry`, for an entry its caller makes itself through the returned parent.
[[nodiscard]] std::expected<WorkEntry, std::string> claim_work_entry(std::filesystem::path const& entry);

// Removes the entry and its owner record relative to its held parent, without following links; failures are left
// for the next sweep.
void remove_owned_work_entry(WorkEntry const& entry);
// The same for an entry known by its path (a registry's record): its parent is reached from the base as a claim
// reaches it, never through a link.
void remove_owned_work_entry(std::filesystem::path const& entry);

// Sweeps every work folder. With the broker's state, what its registries still hold is kept.
void sweep_work_folders(TemplatePackageBrokerState* state);

// Sweeps only what a crash left beside the signed-in identity's templates; nothing without an identity. The
// start's sweep runs before the identity is known, so a new identity sweeps its root once it is current.
void sweep_template_root();

} // namespace template_package_broker
