#include "root_support/user_temporaries.h"

#include "root_support/temporaries_journal_record.h"
#include "logging/app_home.h"
#include "logging/held_app_home.h"
#include "logging/log_writer.h"
#include "file_system/file_system_below.h"
#include "file_system/file_system_read.h"
#include "platform/owned_entries.h"
#include "file_system/atomic_file.h"
#include "support/hex.h"
#include "support/str_cat.h"
#include "support/system_random.h"

#include <array>
#include <cerrno>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace user_temporaries {

namespace fs = std::filesystem;

static constexpr std::string_view JOURNAL_FOLDER = "temporaries";
static constexpr std::string_view RECORD_PREFIX = "t_";
static constexpr std::size_t RECORD_DIGITS = 32;

static void log_info(std::string_view event, std::string const& text)
{
    logging::log_with_level(logging::LogLevel::Info, "desktop-app", event, text);
}

Record::~Record() { done(); }

Record::Record(Record&& other) noexcept
    : m_folder(std::move(other.m_folder))
    , m_name(std::exchange(other.m_name, {}))
    , m_shown(std::exchange(other.m_shown, {}))
{
}

Record& Record::operator=(Record&& other) noexcept
{
    if (this != &other) {
        done();
        m_folder = std::move(other.m_folder);
        m_name = std::exchange(other.m_name, {});
        m_shown = std::exchange(other.m_shown, {});
    }
    return *this;
}

void Record::done()
{
    if (m_name.empty())
        return;
    (void)owned_entries::remove_owned_at(m_folder.fd(), m_name, m_shown); // a record left behind is settled at the next start
    m_name.clear();
    m_folder.close();
}

// The target as the writer reaches it: its folder with every link resolved, so settlement can open that folder
// again without following one.
static std::optional<fs::path> resolved_target(fs::path const& target)
{
    if (!target.is_absolute() || !target.has_filename())
        return std::nullopt;
    auto const folder = file_system::resolve_links(target.parent_path());
    if (!folder)
        return std::nullopt;
    return *folder / target.filename();
}

static bool target_missing(fs::path const& target)
{
    auto const kind = file_system::entry_kind(target);
    return kind && *kind == file_system::EntryKind::Missing;
}

// The journal's folder, held from the held app home without following a link; made private and flushed into the
// home when missing, so a record written in it survives a crash as the write it guards does.
static std::expected<file_system::HeldFolder, SystemError> held_journal_folder(file_system::MissingFolders missing)
{
    auto const home = logging::held_app_home();
    if (!home)
        return std::unexpected(home.error());
    auto const name = std::string(JOURNAL_FOLDER);
    if (missing == file_system::MissingFolders::Refuse)
        return home->folder_below(name);
    return home->folder_made_durably(name, S_IRWXU);
}

static Record write_record(JournalRecord const& record)
{
    auto const text = journal_record_text(record);
    std::array<std::uint8_t, RECORD_DIGITS / 2> random {};
    if (!text || !system_random::fill_random_bytes(random))
        return {};
    auto const journal = held_journal_folder(file_system::MissingFolders::Create);
    if (!journal)
        return {};
    auto folder = file_system::open_folder_for_reading_at(journal->fd(), ".");
    if (!folder)
        return {};
    auto const name = str_cat(RECORD_PREFIX, hex::to_lower_hex(random));
    auto const shown = journal->path_of(name);
    if (!owned_entries::claim_at(folder->fd(), name, shown))
        return {};
    auto file = file_system::create_new_at(folder->fd(), name, 0600);
    if (!file || !file_system::write_all(*file, *text)) {
        (void)owned_entries::remove_owned_at(folder->fd(), name, shown);
        return {};
    }
    return Record(std::move(*folder), name, shown);
}

Record record_export_siblings(fs::path const& target, std::string_view nonce)
{
    auto const resolved = resolved_target(target);
    if (!resolved || !is_export_nonce(nonce))
        return {};
    return write_record({ .writer = JournalWriter::Export, .target = *resolved, .nonce = std::string(nonce) });
}

Record record_download_siblings(fs::path const& target)
{
    auto const resolved = resolved_target(target);
    if (!resolved)
        return {};
    return write_record({ .writer = JournalWriter::Download, .target = *resolved, .pid = ::getpid(),
        .target_existed = !target_missing(*resolved) });
}

Record record_template_save_siblings(fs::path const& target, std::string_view nonce)
{
    auto const resolved = resolved_target(target);
    if (!resolved || !is_template_save_nonce(nonce))
        return {};
    return write_record({ .writer = JournalWriter::TemplateSave, .target = *resolved, .nonce = std::string(nonce) });
}

static std::string page_write_temporary(fs::path const& target, std::string_view nonce)
{
    return str_cat(".", target.filename().native(), ".tmp-", nonce);
}

std::expected<void, SystemError> write_file_atomically_in(file_system::FileHandle const& folder,
    fs::path const& target, std::span<std::uint8_t const> bytes, mode_t mode)
{
    auto const resolved = resolved_target(target);
    Record record;
    // Each name tried is recorded before it is made; a name found taken drops its record with the next one.
    auto const next_name = [&] {
        std::array<std::uint8_t, 8> random {};
        (void)system_random::fill_random_bytes(random); // O_EXCL keeps the create safe whatever the name
        auto const nonce = hex::to_lower_hex(random);
        if (resolved)
            record = write_record({ .writer = JournalWriter::PageWrite, .target = *resolved, .nonce = nonce });
        return page_write_temporary(target, nonce);
    };
    auto written = atomic_file::detail::write_file_atomically_in_with_names(folder, target, bytes, mode, next_name);
    record.done();
    return written;
}

enum class Settled {
    Done,  // every step succeeded or found nothing to do: the record goes
    Again, // the folder was out of reach or a step failed: the record stays for the next start
};

// The kind of `name` in the open folder; ENAMETOOLONG is a name no writer could have made, so nothing is there.
static std::optional<file_system::EntryKind> kind_at(int folder_fd, std::string const& name)
{
    auto const info = file_system::entry_info_at(folder_fd, name);
    if (!info)
        return info.error().error_number == ENAMETOOLONG ? std::optional(file_system::EntryKind::Missing) : std::nullopt;
    return info->kind;
}

static bool remove_leftover(int folder_fd, std::string const& name, fs::path const& folder)
{
    auto const removed = file_system::remove_file_at(folder_fd, name, folder / name);
    if (!removed)
        return removed.error().error_number == ENOENT;
    log_info("user_temporaries.removed", str_cat("Removed a temporary file a stopped write left: ", (folder / name).string()));
    return true;
}

// NB: The backup is put back before the partial goes: a stop in between leaves the partial alone, which a later
// settlement removes, never a backup without its partial, which would read as a placed package's.
static Settled settle_export(int folder_fd, fs::path const& folder, std::string const& name, std::string const& nonce)
{
    using file_system::EntryKind;
    auto const partial = "." + name + "." + nonce + ".partial";
    auto const backup = "." + name + "." + nonce + ".backup";
    auto const partial_kind = kind_at(folder_fd, partial);
    auto const backup_kind = kind_at(folder_fd, backup);
    auto const target_kind = kind_at(folder_fd, name);
    if (!partial_kind || !backup_kind || !target_kind)
        return Settled::Again;
    bool const placed = *partial_kind != EntryKind::RegularFile;
    if (*backup_kind == EntryKind::RegularFile && !placed) {
        if (*target_kind != EntryKind::Missing)
            return Settled::Again; // something else took the target's place: the old file stays until it is free
        if (!file_system::rename_no_replace_at(folder_fd, backup, name, folder / name))
            return Settled::Again;
        log_info("user_temporaries.restored",
            str_cat("Put back the previous file a stopped write had moved aside: ", (folder / name).string()));
    }
    if (*backup_kind == EntryKind::RegularFile && placed && !remove_leftover(folder_fd, backup, folder))
        return Settled::Again;
    if (!placed && !remove_leftover(folder_fd, partial, folder))
        return Settled::Again;
    return Settled::Done;
}

// NB: The old file is back under its name before the backup or the temporary goes, so a stop in between leaves
// at worst a second copy, never a template without its file.
static Settled settle_template_save(
    int folder_fd, fs::path const& folder, std::string const& name, std::string const& nonce)
{
    using file_system::EntryKind;
    auto const temporary = ".template-sync-" + nonce + ".tmp";
    auto const backup = ".template-sync-" + nonce + ".backup";
    auto const backup_kind = kind_at(folder_fd, backup);
    auto const target_kind = kind_at(folder_fd, name);
    auto const temporary_kind = kind_at(folder_fd, temporary);
    if (!backup_kind || !target_kind || !temporary_kind)
        return Settled::Again;
    if (*backup_kind == EntryKind::RegularFile && *target_kind == EntryKind::Missing) {
        if (!file_system::rename_no_replace_at(folder_fd, backup, name, folder / name))
            return Settled::Again;
        log_info("user_temporaries.restored",
            str_cat("Put back the previous file a stopped write had moved aside: ", (folder / name).string()));
    } else if (*backup_kind == EntryKind::RegularFile && !remove_leftover(folder_fd, backup, folder)) {
        return Settled::Again;
    }
    if (*temporary_kind == EntryKind::RegularFile && !remove_leftover(folder_fd, temporary, folder))
        return Settled::Again;
    return Settled::Done;
}

static Settled settle_page_write(
    int folder_fd, fs::path const& folder, fs::path const& target, std::string const& nonce)
{
    auto const temporary = page_write_temporary(target, nonce);
    auto const kind = kind_at(folder_fd, temporary);
    if (!kind)
        return Settled::Again;
    if (*kind == file_system::EntryKind::RegularFile && !remove_leftover(folder_fd, temporary, folder))
        return Settled::Again;
    return Settled::Done;
}

static Settled settle_download(int folder_fd, fs::path const& folder, JournalRecord const& recorded)
{
    auto const name = recorded.target.filename().native();
    auto const target_kind = kind_at(folder_fd, name);
    if (!target_kind)
        return Settled::Again;
    // NB: A download moves the old file aside under a name of the same kind, so while the target is missing one
    // of them may be the only copy of it; they are left alone then.
    if (recorded.target_existed && *target_kind == file_system::EntryKind::Missing)
        return Settled::Done;
    auto const listed = file_system::list_directory_at(folder_fd);
    if (!listed)
        return Settled::Again;
    auto settled = Settled::Done;
    for (auto const& entry : *listed) {
        if (entry.kind != file_system::EntryKind::RegularFile || !is_download_temporary_name(entry.name, name, recorded.pid))
            continue;
        if (!remove_leftover(folder_fd, entry.name, folder))
            settled = Settled::Again;
    }
    return settled;
}

static Settled settle(JournalRecord const& recorded)
{
    auto const folder_path = recorded.target.parent_path();
    auto const folder = file_system::open_folder_no_follow(folder_path, file_system::MissingFolders::Refuse);
    if (!folder)
        return Settled::Again;
    switch (recorded.writer) {
    case JournalWriter::Export:
        return settle_export(folder->fd(), folder_path, recorded.target.filename().native(), recorded.nonce);
    case JournalWriter::Download:
        return settle_download(folder->fd(), folder_path, recorded);
    case JournalWriter::TemplateSave:
        return settle_template_save(folder->fd(), folder_path, recorded.target.filename().native(), recorded.nonce);
    case JournalWriter::PageWrite:
        return settle_page_write(folder->fd(), folder_path, recorded.target, recorded.nonce);
    }
    std::unreachable();
}

static bool is_record_name(std::string_view name)
{
    return name.size() == RECORD_PREFIX.size() + RECORD_DIGITS && name.starts_with(RECORD_PREFIX)
        && name.substr(RECORD_PREFIX.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

static std::optional<JournalRecord> read_record_at(int folder_fd, std::string const& name)
{
    auto file = file_system::open_no_follow_at(folder_fd, name, file_system::Access::Read);
    if (!file)
        return std::nullopt;
    auto const info = file_system::handle_info(*file);
    if (!info || info->kind != file_system::EntryKind::RegularFile || info->size > MAX_JOURNAL_RECORD_BYTES)
        return std::nullopt;
    std::string text(info->size, '\0');
    auto const got = file_system::read_some(*file, text);
    if (!got || *got != text.size())
        return std::nullopt;
    return read_journal_record(text);
}

// The owner records of the journal whose record is gone and whose process no longer runs.
static void remove_orphan_owner_records(int folder_fd, fs::path const& folder)
{
    auto const listed = file_system::list_directory_at(folder_fd);
    if (!listed)
        return;
    for (auto const& entry : *listed) {
        if (!entry.name.ends_with(owned_entries::OWNER_RECORD_SUFFIX))
            continue;
        auto const base = entry.name.substr(0, entry.name.size() - owned_entries::OWNER_RECORD_SUFFIX.size());
        auto const kind = file_system::entry_info_at(folder_fd, base);
        if (!is_record_name(base) || !kind || kind->kind != file_system::EntryKind::Missing)
            continue;
        auto const owner = owned_entries::recorded_owner_at(folder_fd, base);
        if (owner && owned_entries::is_running(*owner))
            continue;
        (void)file_system::remove_file_at(folder_fd, entry.name, folder / entry.name); // tried again next time
    }
}

void settle_leftovers(std::optional<fs::path> const& target)
{
    std::optional<fs::path> wanted;
    if (target) {
        wanted = resolved_target(*target);
        if (!wanted)
            return;
    }
    auto const opened = held_journal_folder(file_system::MissingFolders::Refuse);
    if (!opened)
        return;
    int const folder = opened->fd();
    auto const folder_path = opened->path();
    auto const listed = file_system::list_directory_at(folder);
    if (!listed)
        return;
    for (auto const& entry : *listed) {
        if (entry.kind != file_system::EntryKind::RegularFile || !is_record_name(entry.name))
            continue;
        auto const owner = owned_entries::recorded_owner_at(folder, entry.name);
        if (owner && owned_entries::is_running(*owner))
            continue;
        auto const recorded = read_record_at(folder, entry.name);
        if (recorded && wanted && recorded->target != *wanted)
            continue;
        // NB: A record that does not read names nothing that may be touched: it goes without a look at the disk.
        if (recorded && settle(*recorded) == Settled::Again) {
            log_info("user_temporaries.kept",
                str_cat("Kept the record of a stopped write to settle it later: ", recorded->target.string()));
            continue;
        }
        (void)owned_entries::remove_owned_at(folder, entry.name, folder_path / entry.name);
    }
    if (!target)
        remove_orphan_owner_records(folder, folder_path);
}

} // namespace user_temporaries
