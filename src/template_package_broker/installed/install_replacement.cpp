// The journaled replacement of a template folder and its recovery.
#include "template_package_broker/installed/install_journal.h"

#include "file_system/file_system.h"
#include "support/ascii.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/regular_file_reads.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/import_transaction/file_guards.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace template_package_broker {

namespace imports = template_package_broker::import_transaction;

static std::filesystem::path journal_temporary_path(std::filesystem::path const& journal)
{
    return journal.parent_path() / (journal.filename().native() + ".tmp");
}

// A stale temporary journal is only ever a write that never reached its real name: it is removed, never read.
static std::expected<void, std::string> remove_stale_journal_temporary(std::filesystem::path const& journal)
{
    auto const temporary = journal_temporary_path(journal);
    auto kind = file_system::entry_kind(temporary);
    if (!kind || *kind == file_system::EntryKind::Directory)
        return package_error(INSTALL_CONFLICT);
    if (*kind == file_system::EntryKind::Missing)
        return {};
    if (!file_system::remove_file(temporary))
        return package_error(INSTALL_CONFLICT);
    return {};
}

// Writes the journal whole under its temporary name, flushes it and links it into place, so a crash leaves the
// journal whole or absent. EEXIST at either name is a conflict; a failed write or flush removes the temporary
// file again and is "template.package.stage_failed".
static std::expected<void, std::string> create_install_journal(
    std::filesystem::path const& journal, InstallJournal const& record)
{
    auto const temporary = journal_temporary_path(journal);
    auto file = file_system::create_new(temporary, imports::IMPORT_FILE_MODE);
    if (!file)
        return package_error(INSTALL_CONFLICT);
    if (!file_system::write_all(*file, install_journal_json(record)) || !file_system::sync_file(*file)) {
        file->close();
        (void)file_system::remove_file(temporary); // a torn temporary is never read; recovery would remove it too
        return package_error(STAGE_FAILED);
    }
    file->close();
    auto linked = file_system::link_no_replace(temporary, journal);
    // NB: A leftover temporary file is harmless (recovery removes it), so its removal may fail without consequence.
    (void)file_system::remove_file(temporary);
    if (!linked)
        return package_error(linked.error().error_number == EEXIST ? INSTALL_CONFLICT : STAGE_FAILED);
    return {};
}

static std::expected<void, std::string> flush_template_root(std::filesystem::path const& root)
{
    if (!file_system::sync_directory(root))
        return package_error(STAGE_FAILED);
    return {};
}

static std::expected<void, std::string> swap_in_partial(std::filesystem::path const& partial,
    std::filesystem::path const& target, std::filesystem::path const& backup, Replacing replacing,
    InstallTreeCheck const& check)
{
    if (auto flushed = flush_template_root(target.parent_path()); !flushed)
        return flushed;
    if (replacing == Replacing::Yes) {
        if (auto moved = imports::rename_no_replace(target, backup); !moved)
            return moved;
        if (auto checked = check(backup); !checked)
            return checked;
    }
    // NB: Anything at the target, a dangling link included, is a conflict; the rename itself never replaces either.
    auto kind = file_system::entry_kind(target);
    if (!kind || *kind != file_system::EntryKind::Missing)
        return package_error(INSTALL_CONFLICT);
    return imports::rename_no_replace(partial, target);
}

std::expected<void, std::string> replace_checked_directory(std::filesystem::path const& partial,
    std::filesystem::path const& target, std::filesystem::path const& backup, Replacing replacing,
    InstallTreeCheck const& check)
{
    auto const root = target.parent_path();
    if (root.empty() || partial.parent_path() != root || backup.parent_path() != root)
        return package_error(PATH_INVALID);
    if (partial.filename().empty() || backup.filename().empty())
        return package_error(PATH_INVALID);
    InstallJournal const record { 1, utf8::lossy(target.filename().native()), utf8::lossy(partial.filename().native()),
        utf8::lossy(backup.filename().native()), replacing == Replacing::Yes };
    if (auto valid = validate_install_journal(record, target); !valid)
        return valid;
    auto journal = install_journal_path(target);
    if (!journal)
        return std::unexpected(std::move(journal.error()));
    if (auto checked = check(target); !checked)
        return checked;
    auto staged = install_directory_exists(partial);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    auto backed_up = install_directory_exists(backup);
    if (!backed_up)
        return std::unexpected(std::move(backed_up.error()));
    if (!*staged || *backed_up)
        return package_error(INSTALL_CONFLICT);
    if (auto created = create_install_journal(*journal, record); !created)
        return created;
    auto swapped = swap_in_partial(partial, target, backup, replacing, check);
    if (auto recovered = recover_install_transaction(target); !recovered)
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
    std::filesystem::path const& journal, std::filesystem::path const& template_dir)
{
    auto text = read_regular_no_follow(journal, MAX_INSTALL_JOURNAL_BYTES);
    if (!text)
        return package_error(text.error() == RegularReadError::Cancelled ? CANCELLED : INSTALL_CONFLICT);
    auto record = read_install_journal(*text);
    if (!record)
        return record;
    if (auto valid = validate_install_journal(*record, template_dir); !valid)
        return std::unexpected(std::move(valid.error()));
    return record;
}

static std::expected<ReplacementState, std::string> replacement_state(std::filesystem::path const& template_dir,
    std::filesystem::path const& backup, std::filesystem::path const& partial)
{
    ReplacementState state;
    for (auto [path, found] : { std::pair { &template_dir, &state.target }, std::pair { &backup, &state.backup },
             std::pair { &partial, &state.partial } }) {
        auto exists = install_directory_exists(*path);
        if (!exists)
            return std::unexpected(std::move(exists.error()));
        *found = *exists;
    }
    return state;
}

std::expected<void, std::string> recover_install_transaction(std::filesystem::path const& template_dir)
{
    auto journal = install_journal_path(template_dir);
    if (!journal)
        return std::unexpected(std::move(journal.error()));
    if (auto removed = remove_stale_journal_temporary(*journal); !removed)
        return removed;
    auto kind = file_system::entry_kind(*journal);
    if (!kind)
        return package_error(INSTALL_CONFLICT);
    if (*kind == file_system::EntryKind::Missing)
        return {};
    auto record = load_install_journal(*journal, template_dir);
    if (!record)
        return std::unexpected(std::move(record.error()));
    auto const root = template_dir.parent_path();
    if (root.empty())
        return package_error(PATH_INVALID);
    auto const partial = root / record->partial;
    auto const backup = root / record->backup;
    auto state = replacement_state(template_dir, backup, partial);
    if (!state)
        return std::unexpected(std::move(state.error()));
    // NB: With neither the template nor its backup there is no old tree to restore, and a first install never
    // has a backup; touching nothing keeps the partial and the journal for a person to look at.
    bool const old_tree_lost = !state->target && record->replacing && !state->backup;
    bool const foreign_backup = !record->replacing && state->backup;
    if (old_tree_lost || foreign_backup)
        return package_error(INSTALL_CONFLICT);
    if (!state->target && record->replacing) {
        if (auto restored = imports::rename_no_replace(backup, template_dir); !restored)
            return restored;
    }
    // NB: The partial is removed without following links: a link planted in it is unlinked, never descended.
    if (state->partial && !foundation::remove_tree(partial))
        return package_error(INSTALL_CONFLICT);
    if (!file_system::remove_file(*journal))
        return package_error(INSTALL_CONFLICT);
    if (!file_system::sync_directory(root))
        return package_error(INSTALL_CONFLICT);
    return {};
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

bool has_unjournaled_partial(std::filesystem::path const& template_dir)
{
    auto const absent = install_journal_absent(template_dir);
    if (!absent || !*absent)
        return false;
    auto const listed = file_system::list_directory(template_dir.parent_path());
    if (!listed)
        return false;
    auto const template_id = template_dir.filename().native();
    return std::ranges::any_of(*listed, [&](auto const& entry) {
        return entry.kind == file_system::EntryKind::Directory && is_install_partial_name(entry.name, template_id);
    });
}

void remove_unjournaled_partials(std::filesystem::path const& template_dir)
{
    auto const journal = install_journal_path(template_dir);
    if (!journal)
        return;
    auto const kind = file_system::entry_kind(*journal);
    if (!kind)
        return;
    std::string named;
    if (*kind != file_system::EntryKind::Missing) {
        auto record = load_install_journal(*journal, template_dir);
        if (!record)
            return; // NB: an unreadable journal may name any of them; recovery needs them all then
        named = record->partial;
    }
    auto const root = template_dir.parent_path();
    auto const listed = file_system::list_directory(root);
    if (!listed)
        return;
    auto const template_id = template_dir.filename().native();
    for (auto const& entry : *listed) {
        if (entry.kind != file_system::EntryKind::Directory || entry.name == named
            || !is_install_partial_name(entry.name, template_id))
            continue;
        (void)foundation::remove_tree(root / entry.name); // tidying: a tree left behind is removed next time
    }
}

void remove_older_install_backups(std::filesystem::path const& template_dir, std::string const& keep)
{
    auto const absent = install_journal_absent(template_dir);
    if (!absent || !*absent)
        return;
    auto const root = template_dir.parent_path();
    auto const folder = file_system::open_folder_no_follow(root, file_system::MissingFolders::Refuse);
    if (!folder)
        return;
    auto const listed = file_system::list_directory_at(folder->fd());
    if (!listed)
        return;
    auto const template_id = template_dir.filename().native();
    auto threads = foundation::tree_walk_group();
    for (auto const& entry : *listed) {
        if (entry.kind != file_system::EntryKind::Directory || entry.name == keep
            || !is_install_entry_name(entry.name, template_id, ".backup"))
            continue;
        // tidying: a backup left behind goes after the next reinstall
        (void)file_system::remove_tree_at(folder->fd(), entry.name, root / entry.name, threads);
    }
}

} // namespace template_package_broker
