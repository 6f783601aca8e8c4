// A folder held open by descriptor, and the application home held once per process.
//
// Work below the app home must not be redirected by a link: not one planted before the start, not one swapped in
// for a folder between a check and a use. So the app home is opened once (its last component without following a
// link, made 0700 when missing), every folder below it is opened from a held parent one component at a time
// without following a link, and everything done in a held folder is an *at call on its descriptor. Once a folder
// is held, renaming it, or replacing it or any folder above it by a link, changes nothing the holder does: its
// writes and removals stay in the folder it opened.
//
// A HeldFolder carries the path it stood for when it was opened, only for messages and the write-step hook; the
// path is never walked again. Copies share one descriptor, closed when the last copy goes. A held folder is
// immutable, so any thread may use it, several at once (listings open their own descriptor).
// Blocking file work: the caller's worker thread. Errors name the failed call and its errno, as the layer's calls
// do; each mutating call passes the write-step hook with the entry's path.
#pragma once

#include "file_system/file_system.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace file_system {

enum class Replace {
    Existing, // rename(2): an existing file (or empty folder, for a folder) at the target is replaced
    Never,    // RENAME_NOREPLACE: EEXIST when anything stands at the target
};

class HeldFolder {
public:
    // The folder at the absolute `path`, its own links followed: for a base outside the app home that the user may
    // have put behind a link (their cache folder). Below it, go by folder_below.
    [[nodiscard]] static std::expected<HeldFolder, SystemError> open_base(std::filesystem::path const& path);
    // Takes over an open folder descriptor (one opened O_DIRECTORY), standing for `path`.
    [[nodiscard]] static HeldFolder adopt(FileHandle folder, std::filesystem::path path);

    [[nodiscard]] int fd() const { return m_folder->fd(); }
    // What the folder was when opened: for messages and the write-step hook only.
    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path path_of(std::string const& name) const { return m_path / name; }
    // A path that reaches this folder itself through its descriptor ("/proc/<pid>/fd/N"), whatever now stands at
    // path(): for the calls of a walk that take a path and have no *at form, so that they too start in the held
    // folder instead of walking its whole path again. It names the same folder for a child process of the same
    // user (the Gateway checking a file of it). Valid while a copy of this folder lives. A call that opens its
    // last component without following a link refuses the folder itself; give it a name below.
    [[nodiscard]] std::filesystem::path anchored_path() const;

    // The folder at the relative `below`, each component opened without following a link (a link fails with
    // ELOOP); an absolute `below`, "." or ".." fails with EINVAL, an empty one holds this folder again.
    // MissingFolders::Create makes each missing one with `mode` as the umask narrows it.
    [[nodiscard]] std::expected<HeldFolder, SystemError> folder_below(std::filesystem::path const& below,
        MissingFolders missing = MissingFolders::Refuse, mode_t mode = 0700) const;
    // Makes the new folder `name` (EEXIST when anything stands there) with exactly `mode`, and holds it.
    [[nodiscard]] std::expected<HeldFolder, SystemError> make_folder(std::string const& name, mode_t mode = 0700) const;
    // The folder `name` held, made with exactly `mode` when missing and then flushed into this folder, so that the
    // new name survives a crash as what is later written below it does. One made meanwhile by another thread or
    // process is opened as it stands.
    [[nodiscard]] std::expected<HeldFolder, SystemError> folder_made_durably(
        std::string const& name, mode_t mode = 0700) const;

    // Creates the new file `name` (O_CREAT|O_EXCL|O_NOFOLLOW: EEXIST when anything, a dangling link or a FIFO
    // included, stands there), `mode` as the umask narrows it.
    [[nodiscard]] std::expected<FileHandle, SystemError> create_file(
        std::string const& name, mode_t mode = 0600, Access access = Access::WriteOnly) const;
    // Opens the existing regular file `name` without following a link (ELOOP) or waiting on a FIFO; anything but a
    // regular file fails after the fstat (EISDIR for a folder, EINVAL otherwise).
    [[nodiscard]] std::expected<FileHandle, SystemError> open_file(std::string const& name, Access access) const;

    // Unlinks the file or link `name`.
    [[nodiscard]] std::expected<void, SystemError> remove_file(std::string const& name) const;
    // Removes the entry `name` and, for a real folder, everything in it, by descriptor; a link is removed as the
    // link. A missing entry is success.
    [[nodiscard]] std::expected<void, SystemError> remove_tree(std::string const& name) const;
    // Moves the entry `from` of this folder to `to` in `target` (this folder or another on the same file system),
    // then flushes the target folder. Replace::Never on a file system without RENAME_NOREPLACE links and unlinks
    // a file and refuses a folder (ENOTSUP).
    [[nodiscard]] std::expected<void, SystemError> rename(
        std::string const& from, HeldFolder const& target, std::string const& to, Replace replace) const;

    // Whether `name` in `parent` is still this folder itself (the same device and inode, not a link): for a step
    // that must act on the entry by its name, such as moving a finished folder into place.
    [[nodiscard]] bool stands_at(HeldFolder const& parent, std::string const& name) const;

    // The entries of the folder (without "." and ".."), each with its own kind.
    [[nodiscard]] std::expected<std::vector<DirectoryEntry>, SystemError> list() const;
    // The entry's own kind and size (Missing when there is none).
    [[nodiscard]] std::expected<EntryInfo, SystemError> entry_info(std::string const& name) const;
    // Flushes the folder's entries.
    [[nodiscard]] std::expected<void, SystemError> sync() const;

private:
    HeldFolder(std::shared_ptr<FileHandle const> folder, std::filesystem::path path)
        : m_folder(std::move(folder))
        , m_path(std::move(path))
    {
    }

    std::shared_ptr<FileHandle const> m_folder;
    std::filesystem::path m_path;
};

// The application home `home` (HOME joined with the program's folder name), held once per process: HOME itself is
// opened as its path says (a user's home may lie behind a link), the program's folder below it without following
// a link, made with mode 0700 whatever the umask when missing. Later calls answer the same held folder.
// NB: Test seam: a test that gives the process another HOME passes another path, which opens that home instead;
// a held home that was removed meanwhile (a test's temporary folder) is opened again, since nothing can be
// written in it any more.
[[nodiscard]] std::expected<HeldFolder, SystemError> held_app_home(std::filesystem::path const& home);

} // namespace file_system
