// The conditional writer behind template_commit_update: a template's TEMPLATE.md or WORKFLOW.md is replaced only
// while its bytes are still the ones the interface read and every attachment it names still has the digest the
// interface saw. The new text is written to a flushed temporary sibling, the old file moves to a backup sibling
// (".template-sync-<pid>-<nanos>-<n>.backup", kept until the next successful commit in the folder) and the new
// file takes the name by a hard link; a failure after the old file moved puts it back by a link to the backup.
// The temporary and the backup are recorded in the journal of temporaries first, so after a kill the next start
// (or the next save of the file) puts the old file back when the new one was never placed and removes the rest.
// All of it happens inside the target's folder, opened once without following a link on the way, so a folder
// swapped for a link during the commit fails it (ELOOP) instead of redirecting it.
// Blocking file work on any thread; every commit of the process runs under WRITER, attachment hashing included.
// Failures are texts for the interface: this module's own sentences or the system's wording of the errno.
#pragma once

#include "file_system/held_folder.h"
#include "support/poisonable_mutex.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace template_write {

// Serialises every commit of the process, from the first check to the end.
PoisonableMutex<std::monostate>& WRITER();
// Taken and incremented once per commit; part of the nonce of its temporary and backup names.
std::atomic<std::uint64_t>& NEXT();

// (canonical attachment path, 64 lower-case hexadecimal digits of its SHA-256)
using Dependency = std::pair<std::filesystem::path, std::string>;

// Replaces `target` (canonical) with `content` when it still holds `expected`; the path of the backup that
// holds the previous bytes. The target itself is never followed when it is a link.
[[nodiscard]] std::expected<std::filesystem::path, std::string> commit(std::filesystem::path const& target,
    std::string_view expected, std::string_view content, std::vector<Dependency> const& dependencies);

// Deletes every ".template-sync-*.backup" file of the held folder except the one named `keep`; folders and links
// of that form stay. Every failure is ignored.
void prune_old_backups(file_system::HeldFolder const& folder, std::string const& keep);

} // namespace template_write
