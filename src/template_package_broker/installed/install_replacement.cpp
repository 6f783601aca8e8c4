// The journaled replacement of a template folder and its recovery.
#include "template_package_broker/installed/install_journal.h"

#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "support/ascii.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/regular_file_reads.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/import_transaction/file_guards.h"

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace template_package_broker {

namespace imports = template_package_broker::import_transaction;

// The template root held (reached without following a link, file_system/held_folder.h) and the names the
// replacement works with in it: every step below goes through the held root, so a link swapped in for the root or
// a folder above it after the first look redirects nothing.
namespace {

struct TemplateRoot {
    file_system::HeldFolder folder;
    std::string target;
    std::string journal;

    [[nodiscard]] std::string journal_temporary() const { return journal + ".tmp"; }
};

} // namespace

// Nothing when the root is missing (no replacement can have begun there); "template.package.install_conflict"
// when it cannot be held (a link on the way among them).
static std::expected<std::optional<TemplateRoot>, std::string> hold_template_root(
    std::filesystem::path const& template_dir)
{
    auto journal = install_journal_path(template_dir);
    if (!journal)
        return std::unexpected(std::move(journal.error()));
    auto folder = hold_folder(template_dir.parent_path());
    if (!folder && (folder.error().error_number == ENOENT || folder.error().error_number == ENOTDIR))
        return std::nullopt;
    if (!folder)
        return package_error(INSTALL_CONFLICT);
    return TemplateRoot { std::move(*folder), template_dir.filename().string(), journal->filename().string() };
}

static std::expected<file_system::EntryKind, std::string> root_entry_kind(TemplateRoot const& root, std::string const& name)
{
    auto info = root.folder.entry_info(name);
    if (!info)
        return package_error(INSTALL_CONFLICT);
    return info->kind;
}

// False when nothing is there, true for a real folder; "template.package.install_conflict" for anything else.
static std::expected<bool, std::string> root_directory_exists(TemplateRoot const& root, std::string const& name)
{
    auto kind = root_entry_kind(root, name);
    if (!kind)
        return std::unexpected(std::move(kind.error()));
    if (*kind == file_system::EntryKind::Missing)
        return false;
    if (*kind == file_system::EntryKind::Directory)
        return true;
    return package_error(INSTALL_CONFLICT);
}

// Any failure, an existing target (even an empty folder) included, is "template.package.install_conflict".
static std::expected<void, std::string> rename_in_root(TemplateRoot const& root, std::string const& from, std::string const& to)
{
    if (!root.folder.rename(from, root.folder, to, file_system::Replace::Never))
        return package_error(INSTALL_CONFLICT);
    return {};
}

// A stale temporary journal is only ever a write that never reached its real name: it is removed, never read.
static std::expected<void, std::string> remove_stale_journal_temporary(TemplateRoot const& root)
{
    auto const temporary = root.journal_temporary();
    auto kind = root_entry_kind(root, temporary);
    if (!kind || *kind == file_system::EntryKind::Directory)
        return package_error(INSTALL_CONFLICT);
    if (*kind == file_system::EntryKind::Missing)
        return {};
    if (!root.folder.remove_file(temporary))
        return package_error(INSTALL_CONFLICT);
    return {};
}

// Writes the journal whole under its temporary name, flushes it and links it into place, so a crash leaves the
// journal whole or absent. EEXIST at either name is a conflict; a failed write or flush removes the temporary
// file again and is "template.package.stage_failed".
static std::expected<void, std::string> create_install_journal(TemplateRoot const& root, InstallJournal const& record)
{
    auto const temporary = root.journal_temporary();
    auto file = root.folder.create_file(temporary, imports::IMPORT_FILE_MODE);
    if (!file)
        return package_error(INSTALL_CONFLICT);
    if (!file_system::write_all(*file, install_journal_json(record)) || !file_system::sync_file(*file)) {
        file->close();
        (void)root.folder.remove_file(temporary); // a torn temporary is never read; recovery would remove it too
        return package_error(STAGE_FAILED);
    }
    file->close();
    auto linked = file_system::link_no_replace_at(
        root.folder.fd(), temporary, root.journal, root.folder.path_of(root.journal));
    // NB: A leftover temporary file is harmless (recovery removes it), so its removal may fail without consequence.
    (void)root.folder.remove_file(temporary);
    if (!linked)
        return package_error(linked.error().error_number == EEXIST ? INSTALL_CONFLICT : STAGE_FAILED);
    return {};
}

static std::expected<void, std::string> flush_template_root(TemplateRoot const& root)
{
    if (!root.folder.sync())
        return package_error(STAGE_FAILED);
    return {};
}

static std::expected<void, std::string> swap_in_partial(TemplateRoot const& root, std::string const& partial,
    std::string const& backup, Replacing replacing, InstallTreeCheck const& check)
{
    if (auto flushed = flush_template_root(root); !flushed)
        return flushed;
    if (replacing == Replacing::Yes) {
        if (auto moved = rename_in_root(root, root.target, backup); !moved)
            return moved;
        if (auto checked = check(root.folder.path_of(backup)); !checked)
            return checked;
    }
    // NB: Anything at the target, a dangling link included, is a conflict; the rename itself never replaces either.
    auto kind = root_entry_kind(root, root.target);
    if (!kind || *kind != file_system::EntryKind::Missing)
        return package_error(INSTALL_CONFLICT);
    return rename_in_root(root, partial, root.target);
}

static std::expected<void, std::string> recover_in_root(std::filesystem::path const& template_dir, TemplateRoot const& root);

std::expected<void, std::string> replace_checked_directory(std::filesystem::path const& partial,
    std::filesystem::path const& target, std::filesystem::path const& backup, Replacing replacing,
    InstallTreeCheck const& check)
{
    auto const root_path = target.parent_path();
    if (root_path.empty() || partial.parent_path() != root_path || backup.parent_path() != root_path)
        return package_error(PATH_INVALID);
    if (partial.filename().empty() || backup.filename().empty())
        return package_error(PATH_INVALID);
    InstallJournal const record { 1, utf8::lossy(target.filename().native()), utf8::lossy(partial.filename().native()),
        utf8::lossy(backup.filename().native()), replacing == Replacing::Yes };
    if (auto valid = validate_install_journal(record, target); !valid)
        return valid;
    auto root = hold_template_root(target);
    if (!root)
        return std::unexpected(std::move(root.error()));
    if (auto checked = check(target); !checked)
        return checked;
    if (!*root)
        return package_error(INSTALL_CONFLICT); // no root, so no staged tree in it
    auto const partial_name = partial.filename().string();
    auto const backup_name = backup.filename().string();
    auto staged = root_directory_exists(**root, partial_name);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    auto backed_up = root_directory_exists(**root, backup_name);
    if (!backed_up)
        return std::unexpected(std::move(backed_up.error()));
    if (!*staged || *backed_up)
        return package_error(INSTALL_CONFLICT);
    if (auto created = create_install_journal(**root, record); !created)
        return created;
    auto swapped = swap_in_partial(**root, partial_name, backup_name, replacing, check);
    if (auto recovered = recover_in_root(target, **root); !recovered)
        return recovered;
    return swapped;
}

namespace {

struct ReplacementState {
    bool target = false;
    bool backup = false;
    bool partial = false;
};

} // namespace

static std::expected<InstallJournal, std::string> load_install_journal(
    TemplateRoot const& root, std::filesystem::path const& template_dir)
{
    auto text = read_regular_no_follow_at(root.folder.fd(), root.journal, MAX_INSTALL_JOURNAL_BYTES);
    if (!text)
        return package_error(text.error() == RegularReadError::Cancelled ? CANCELLED : INSTALL_CONFLICT);
    auto record = read_install_journal(*text);
    if (!record)
        return record;
    if (auto valid = validate_install_journal(*record, template_dir); !valid)
        return std::unexpected(std::move(valid.error()));
    return record;
}

static std::expected<ReplacementState, std::string> replacement_state(
    TemplateRoot const& root, InstallJournal const& record)
{
    ReplacementState state;
    for (auto [name, found] : { std::pair { &root.target, &state.target }, std::pair { &record.backup, &state.backup },
             std::pair { &record.partial, &state.partial } }) {
        auto exists = root_directory_exists(root, *name);
        if (!exists)
            return std::unexpected(std::move(exists.error()));
        *found = *exists;
    }
    return state;
}

static std::expected<void, std::string> recover_in_root(std::filesystem::path const& template_dir, TemplateRoot const& root)
{
    if (auto removed = remove_stale_journal_temporary(root); !removed)
        return removed;
    auto kind = root_entry_kind(root, root.journal);
    if (!kind)
        return std::unexpected(std::move(kind.error()));
    if (*kind == file_system::EntryKind::Missing)
        return {};
    auto record = load_install_journal(root, template_dir);
    if (!record)
        return std::unexpected(std::move(record.error()));
    auto state = replacement_state(root, *record);
    if (!state)
        return std::unexpected(std::move(state.error()));
    // NB: With neither the template nor its backup there is no old tree to restore, and a first install never
    // has a backup; touching nothing keeps the partial and the journal for a person to look at.
    bool const old_tree_lost = !state->target && record->replacing && !state->backup;
    bool const foreign_backup = !record->replacing && state->backup;
    if (old_tree_lost || foreign_backup)
        return package_error(INSTALL_CONFLICT);
    if (!state->target && record->replacing) {
        if (auto restored = rename_in_root(root, record->backup, root.target); !restored)
            return restored;
    }
    // NB: The partial is removed without following links: a link planted in it is unlinked, never descended.
    if (state->partial && !foundation::remove_tree(root.folder, record->partial))
        return package_error(INSTALL_CONFLICT);
    if (!root.folder.remove_file(root.journal))
        return package_error(INSTALL_CONFLICT);
    if (!root.folder.sync())
        return package_error(INSTALL_CONFLICT);
    return {};
}

std::expected<void, std::string> recover_install_transaction(std::filesystem::path const& template_dir)
{
    auto root = hold_template_root(template_dir);
    if (!root)
        return std::unexpected(std::move(root.error()));
    if (!*root)
        return {};
    return recover_in_root(template_dir, **root);
}

// ".<id>.install_" + 32 lower-case hexadecimal digits + `suffix`, the names an install gives its staged tree
// (".partial") and the tree it replaces (".backup").
static bool is_install_entry_name(std::string_view name, std::string_view template_id, std::string_view suffix)
{
    constexpr std::string_view infix = ".install_";
    constexpr std::size_t hex_digits = 32;
    if (name.size() != 1 + template_id.size() + infix.size() + hex_digits + suffix.size() || !name.starts_with('.'))
        return false;
    name.remove_prefix(1);
    if (!name.starts_with(template_id))
        return false;
    name.remove_prefix(template_id.size());
    if (!name.starts_with(infix) || !name.ends_with(suffix))
        return false;
    for (char const c : name.substr(infix.size(), hex_digits))
        if (!ascii::is_lower_hex_digit(c))
            return false;
    return true;
}

static bool is_install_partial_name(std::string_view name, std::string_view template_id)
{
    return is_install_entry_name(name, template_id, ".partial");
}

// Whether the held root has no journal; false when it cannot be looked at.
static bool journal_absent(TemplateRoot const& root)
{
    auto const kind = root_entry_kind(root, root.journal);
    return kind && *kind == file_system::EntryKind::Missing;
}

// The root's folders whose names pass `wanted`, listed through the held root.
static std::vector<std::string> root_folders_named(TemplateRoot const& root, std::function<bool(std::string_view)> const& wanted)
{
    std::vector<std::string> names;
    auto const listed = root.folder.list();
    if (!listed)
        return names;
    for (auto const& entry : *listed)
        if (entry.kind == file_system::EntryKind::Directory && wanted(entry.name))
            names.push_back(entry.name);
    return names;
}

bool has_unjournaled_partial(std::filesystem::path const& template_dir)
{
    auto const root = hold_template_root(template_dir);
    if (!root || !*root || !journal_absent(**root))
        return false;
    auto const template_id = template_dir.filename().native();
    return !root_folders_named(**root, [&](std::string_view name) { return is_install_partial_name(name, template_id); })
                .empty();
}

void remove_unjournaled_partials(std::filesystem::path const& template_dir)
{
    auto const root = hold_template_root(template_dir);
    if (!root || !*root)
        return;
    auto const kind = root_entry_kind(**root, (*root)->journal);
    if (!kind)
        return;
    std::string named;
    if (*kind != file_system::EntryKind::Missing) {
        auto record = load_install_journal(**root, template_dir);
        if (!record)
            return; // NB: an unreadable journal may name any of them; recovery needs them all then
        named = record->partial;
    }
    auto const template_id = template_dir.filename().native();
    auto const partials = root_folders_named(**root, [&](std::string_view name) {
        return name != named && is_install_partial_name(name, template_id);
    });
    for (auto const& name : partials)
        (void)foundation::remove_tree((*root)->folder, name); // tidying: a tree left behind is removed next time
}

void remove_older_install_backups(std::filesystem::path const& template_dir, std::string const& keep)
{
    auto const root = hold_template_root(template_dir);
    if (!root || !*root || !journal_absent(**root))
        return;
    auto const template_id = template_dir.filename().native();
    auto const backups = root_folders_named(**root, [&](std::string_view name) {
        return name != keep && is_install_entry_name(name, template_id, ".backup");
    });
    for (auto const& name : backups)
        (void)foundation::remove_tree((*root)->folder, name); // tidying: a backup left behind goes after the next reinstall
}

} // namespace template_package_broker
