// Work on a folder below a known base (the application home, its cache) that a link planted on the way must not
// redirect: the folder is opened one component at a time without following a link, and what is listed, aged and
// removed in it is reached relative to that descriptor, so a folder swapped for a link after it was opened
// changes nothing the caller does. Blocking file work: the caller's worker thread. Errors name the failed call
// and its errno.
#pragma once

#include "file_system/file_system.h"

#include <chrono>
#include <optional>

namespace file_system {

// Opens `base` as its path says (its own links followed: a user's home may lie behind one), then each component
// of the relative path `below` with openat(O_NOFOLLOW|O_DIRECTORY), so a link anywhere below the base fails the
// open (ELOOP) instead of being followed. An absolute `below`, or a "." or ".." in it, fails with EINVAL; an
// empty one opens the base. MissingFolders::Create makes each missing folder below the base with mkdirat
// (`mode` as the umask narrows it); a missing base is always ENOENT.
[[nodiscard]] std::expected<FileHandle, SystemError> open_folder_below(std::filesystem::path const& base,
    std::filesystem::path const& below, MissingFolders missing = MissingFolders::Refuse, mode_t mode = 0700);
// The same from a folder already open at `base_fd` (a held folder), which is not opened again; `base` names it for
// the write-step hook only.
[[nodiscard]] std::expected<FileHandle, SystemError> open_folder_below_at(int base_fd, std::filesystem::path const& base,
    std::filesystem::path const& below, MissingFolders missing = MissingFolders::Refuse, mode_t mode = 0700);

// The entry's own modification time (a link's, not its target's) in an open folder; nothing when it is missing.
[[nodiscard]] std::expected<std::optional<std::chrono::system_clock::time_point>, SystemError> modified_time_at(
    int folder_fd, std::string const& name);

} // namespace file_system
