// The broker's work folders (publish, staged, exports, connector previews, local preparations, downloads) and
// their one sweep. Each entry made in them is claimed first (an owner record beside it) and made private; the
// sweep runs in the background at start and after each operation that made one, and removes what a crashed or
// finished process left: entries of processes no longer running, and entries older than their lifetime that
// no operation of this process holds. The sweep opens each folder from its base (the home, the cache) without
// following a link on the way and removes relative to it, so a link there, or one swapped in meanwhile, leads
// nowhere. Blocking file work; any thread. Removals are logged at info.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace template_package_broker {

class TemplatePackageBrokerState;

// Claims `entry` for this process and makes it a private (0700) folder, its missing parents too. The entry
// must be new (a fresh reference names it). "template.package.stage_failed" on any failure.
[[nodiscard]] std::expected<void, std::string> make_owned_work_folder(std::filesystem::path const& entry);

// Only claims `entry` (its parents made private), for an entry its caller makes itself.
[[nodiscard]] std::expected<void, std::string> claim_work_entry(std::filesystem::path const& entry);

// Removes the entry and its owner record, without following links; failures are left for the next sweep.
void remove_owned_work_entry(std::filesystem::path const& entry);

// Sweeps every work folder. With the broker's state, what its registries still hold is kept.
void sweep_work_folders(TemplatePackageBrokerState* state);

// Sweeps only what a crash left beside the signed-in identity's templates; nothing without an identity. The
// start's sweep runs before the identity is known, so a new identity sweeps its root once it is current.
void sweep_template_root();

} // namespace template_package_broker
