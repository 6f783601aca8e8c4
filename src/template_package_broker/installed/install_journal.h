// Crash-safe replacement of an installed template folder. The new tree is staged beside the template folder as
// ".<id>.<nonce>.partial"; a small journal ".<id>.install-journal.json" naming the partial and the backup
// ".<id>.<nonce>.backup" is made durable before the first rename; then the old tree moves to the backup and the
// partial takes its place, each with a rename that never replaces. Recovery reads the journal after a crash (and
// at the end of every replacement) and rolls the folder forward or back, so the template folder always holds the
// whole old tree or the whole new one.
//
// The journal is written under ".<id>.install-journal.json.tmp", flushed, and hard-linked to its name, so it is
// whole or absent, never torn; recovery removes a leftover temporary file. The template root is flushed after the
// journal appears, after each rename and after the journal's deletion. Only symbolic links count as links here.
// The replacement, its recovery and its tidying hold the template root once, without following a link below the
// app home (foundation/held_paths.h), and act in it by name: a root swapped for a link, or a link on the way to it,
// refuses the step instead of redirecting a rename or a removal.
//
// Blocking file work on the caller's worker. No locks: the one replacement caller holds the install lock and
// the template's maintenance grant. Errors are single codes; the system's messages are dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::uint64_t MAX_INSTALL_JOURNAL_BYTES = 4096;

struct InstallJournal {
    std::uint8_t schema_version = 1;
    std::string target;  // the template folder's name
    std::string partial; // the staged tree's folder name
    std::string backup;  // the backup folder's name
    bool replacing = false;

    bool operator==(InstallJournal const&) const = default;
};

// One compact line: schema_version, target, partial, backup, replacing, in that order.
[[nodiscard]] std::string install_journal_json(InstallJournal const& journal);
// The five keys exactly (no other, none twice) with their types; "template.package.install_conflict" otherwise.
[[nodiscard]] std::expected<InstallJournal, std::string> read_install_journal(std::string_view text);

// The parent folder joined with "." + folder name + ".install-journal.json". "template.package.path_invalid" when
// the folder has no name or parent, or its name is not a valid template folder name.
[[nodiscard]] std::expected<std::filesystem::path, std::string> install_journal_path(
    std::filesystem::path const& template_dir);

// True when nothing stands at the journal path (not followed); "template.package.maintenance_recovery_required"
// when it cannot be looked at.
[[nodiscard]] std::expected<bool, std::string> install_journal_absent(std::filesystem::path const& template_dir);

// False when nothing is there, true for a real folder; "template.package.install_conflict" for anything else (a
// file, a link, a link to a folder) or a failed look.
[[nodiscard]] std::expected<bool, std::string> install_directory_exists(std::filesystem::path const& path);

// "template.package.install_conflict" unless the journal belongs to the folder: schema 1, its target the folder's
// name, and partial and backup ".<id>.<nonce>.partial" and ".<id>.<nonce>.backup" with one nonce of 1 to 128
// ASCII letters, digits, "_" or "-".
[[nodiscard]] std::expected<void, std::string> validate_install_journal(
    InstallJournal const& journal, std::filesystem::path const& template_dir);

enum class Replacing : bool {
    No, // a first install: nothing is at the target
    Yes,
};

// Whether the tree at a path is the one the caller expects; nothing or the caller's own error text.
using InstallTreeCheck = std::function<std::expected<void, std::string>(std::filesystem::path const& tree)>;

// Makes the staged tree the template folder: checks the target, journals, moves the old tree to the backup when
// replacing (and checks it there), moves the partial in, then recovers. The backup of a finished replacement
// stays. Errors: "template.package.path_invalid", "template.package.install_conflict",
// "template.package.stage_failed" (the journal could not be written or flushed; no journal is left then), the
// check's own error (the old tree is put back), or recovery's error (the journal stays for a later recovery).
[[nodiscard]] std::expected<void, std::string> replace_checked_directory(std::filesystem::path const& partial,
    std::filesystem::path const& target, std::filesystem::path const& backup, Replacing replacing,
    InstallTreeCheck const& check);

// Removes the folder's staged trees ".<id>.install_<32 lower-case hex>.partial" that no journal names: what a
// crash before the journal was linked leaves behind. Only real folders are removed (links and files are left),
// and nothing is removed while a journal is there that cannot be read. Best effort: a failure removes less.
// Call it under the template's maintenance reservation, before the caller stages a tree of its own.
void remove_unjournaled_partials(std::filesystem::path const& template_dir);

// Removes the folder's backups ".<id>.install_<32 lower-case hex>.backup" of the trees earlier installs replaced,
// all but `keep` (a name in the template root): a template keeps the backup of its last replacement only. Only real
// folders are removed, each without following a link, and nothing while a journal is there (its recovery may
// need any of them). Best effort: a failure removes less. Call it under the template's maintenance reservation,
// once a replacement has committed.
void remove_older_install_backups(std::filesystem::path const& template_dir, std::string const& keep);

// True when no journal is there and a staged tree ".<id>.install_<32 lower-case hex>.partial" is: a replacement
// that staged its tree and died before journalling it, so the template folder was never touched by it. False
// when it cannot be looked at.
[[nodiscard]] bool has_unjournaled_partial(std::filesystem::path const& template_dir);

// Finishes or undoes an interrupted replacement of the folder and deletes its journal; nothing to do without one.
// Never guesses: an unreadable or foreign journal, or a disk state no replacement leaves, changes nothing and is
// "template.package.install_conflict".
[[nodiscard]] std::expected<void, std::string> recover_install_transaction(std::filesystem::path const& template_dir);

} // namespace template_package_broker
