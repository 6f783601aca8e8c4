// Work entries that know their owner: before a work file or folder is made, a small record "<entry>.owner" beside
// it names the process that makes it (its pid and start time, so a reused pid is not taken for the owner). A sweep
// of the folder then removes what a crash left: entries whose owner no longer runs, and entries older than their
// operation's lifetime that no live operation holds. An entry whose owner still runs is kept whatever its age
// (a clock that jumps must not take a running operation's folder); entries without a record (made before
// records existed) go by age alone. Nothing is followed: a link is removed as a link, and every call works
// relative to the folder its caller holds open, so a folder swapped for a link meanwhile redirects nothing.
// Blocking file work on the caller's thread; any thread. Low level: the caller logs what was removed.
#pragma once

#include "support/system_error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace owned_entries {

inline constexpr std::string_view OWNER_RECORD_SUFFIX = ".owner";
// Longer than any record this system writes ("<pid> <start time>\n" is at most 42 bytes).
inline constexpr std::size_t MAX_OWNER_RECORD_BYTES = 64;

struct Owner {
    pid_t pid = 0;
    std::uint64_t start_time = 0; // clock ticks after boot

    bool operator==(Owner const&) const = default;
};

// This process; nothing when /proc cannot tell its start time.
[[nodiscard]] std::optional<Owner> this_process();
// Whether the process still runs (a zombie does not) and started when the record says.
[[nodiscard]] bool is_running(Owner const& owner);

// "<entry>.owner" beside the entry.
[[nodiscard]] std::filesystem::path owner_record_path(std::filesystem::path const& entry);
// "<pid> <start time>\n" in decimal digits, the pid above 0, at most MAX_OWNER_RECORD_BYTES; nothing for any
// other text.
[[nodiscard]] std::optional<Owner> read_owner_record(std::string_view text);

// The owner the record of the entry `name` in the open folder names; nothing when it is missing, not a regular
// file or malformed.
[[nodiscard]] std::optional<Owner> recorded_owner_at(int folder_fd, std::string const& name);
// Writes the record naming this process (0600), replacing an old one, in the open folder for its entry `name`.
// Call it before making the entry, so a crash can leave a record without its entry but never an entry of this
// process without a record. `shown` names the entry for the write-step hook only.
[[nodiscard]] std::expected<void, SystemError> claim_at(
    int folder_fd, std::string const& name, std::filesystem::path const& shown);
// Removes the entry (without following links) and then its record; a missing one is success.
[[nodiscard]] std::expected<void, SystemError> remove_owned_at(
    int folder_fd, std::string const& name, std::filesystem::path const& shown);

struct SweepRule {
    std::chrono::system_clock::duration lifetime {};
    // Names a live operation of this process still uses; none when empty.
    std::function<bool(std::string const& name)> held {};
    // Names the sweep may remove (e.g. only "export_<ref>"); every name when empty.
    std::function<bool(std::string const& name)> owns {};
};

// Removes from the open folder each entry (and its record) whose recorded owner no longer runs, or that no live
// owner holds and is older than the lifetime (by its own modification time) and not held; then the records left
// without an entry whose owner does not run (a torn record included). Returns the names removed.
// `folder` names the open folder for the write-step hook only; failures remove less and are tried again next time.
[[nodiscard]] std::vector<std::string> sweep(int folder_fd, std::filesystem::path const& folder, SweepRule const& rule,
    std::chrono::system_clock::time_point now);

} // namespace owned_entries
