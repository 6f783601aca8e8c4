// Deletion that judges links by themselves: a link is removed as the link and its target is never
// touched, also for links met inside a folder being deleted. Works relative to the parent folder,
// opened without following any link on its path, so a folder swapped for a link after the check
// fails the delete instead of redirecting it. Any thread; blocks on the disk.
#pragma once

#include <expected>
#include <string>

namespace renderer_fs {

// Deletes `name` inside `parent` (a canonical folder): a link or a file is unlinked, a folder is
// deleted with everything in it. Fails with errno on the first entry that cannot be examined or
// removed; what was removed before it stays removed.
[[nodiscard]] std::expected<void, int> delete_entry(std::string const& parent, std::string const& name);

} // namespace renderer_fs
