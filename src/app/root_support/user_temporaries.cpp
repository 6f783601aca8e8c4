#include "app/root_support/user_temporaries.h"

#include "app/root_support/temporaries_journal_record.h"
#include "logging/app_home.h"
#include "logging/log_writer.h"
#include "platform/file_system.h"
#include "platform/owned_entries.h"
#include "support/hex.h"
#include "support/str_cat.h"
#include "support/system_random.h"

#include <array>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace user_temporaries {

namespace fs = std::filesystem;

static constexpr std::string_view RECORD_PREFIX = "t_";

static std::optional<fs::path> journal_folder()
{
    auto const home = logging::app_home_dir();
    if (!home)
        return std::nullopt;
    return *home / "temporaries";
}

static void log_info(std::string_view event, std::string const& text)
{
    logging::log_with_level(logging::LogLevel::Info, "desktop-app", event, text);
}

Record::~Record() { done(); }

Record::Record(Record&& other) noexcept
    : m_path(std::exchange(other.m_path, {}))
{
}

Record& Record::operator=(Record&& other) noexcept
{
    if (this != &other) {
        done();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

void Record::done()
{
    if (m_path.empty())
        return;
    (void)owned_entries::remove_owned(m_path); // a record left behind is settled at the next start
    m_path.clear();
}

static std::string record_text(Siblings const& siblings)
{
    auto const kind = file_system::entry_kind(siblings.target);
    return journal_record_text({ .target = siblings.target, .backup = siblings.backup,
        .name_prefix = siblings.name_prefix, .name_suffix = siblings.name_suffix,
        .target_existed = !(kind && *kind == file_system::EntryKind::Missing), .temporaries = siblings.temporaries });
}

Record record_siblings(Siblings const& siblings)
{
    auto const folder = journal_folder();
    std::array<std::uint8_t, 16> random {};
    if (!folder || !system_random::fill_random_bytes(random) || !file_system::make_directories_durable(*folder, S_IRWXU))
        return {};
    auto const path = *folder / str_cat(RECORD_PREFIX, hex::to_lower_hex(random));
    if (!owned_entries::claim(path))
        return {};
    auto file = file_system::create_new(path, 0600);
    if (!file || !file_system::write_all(*file, record_text(siblings))) {
        (void)owned_entries::remove_owned(path);
        return {};
    }
    return Record(path);
}

static std::optional<JournalRecord> read_record(fs::path const& path)
{
    auto file = file_system::open_no_follow(path, file_system::Access::Read);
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

// Only a regular file in the target's own folder is ever renamed or removed.
static bool is_sibling_file(fs::path const& path, fs::path const& target)
{
    if (path.parent_path() != target.parent_path() || path == target)
        return false;
    auto const kind = file_system::entry_kind(path);
    return kind && *kind == file_system::EntryKind::RegularFile;
}

static bool target_missing(fs::path const& target)
{
    auto const kind = file_system::entry_kind(target);
    return kind && *kind == file_system::EntryKind::Missing;
}

static void remove_leftover(fs::path const& path)
{
    if (file_system::remove_file(path))
        log_info("user_temporaries.removed", str_cat("Removed a temporary file a stopped write left: ", path.string()));
}

static void settle(JournalRecord const& recorded)
{
    auto const& target = recorded.target;
    if (recorded.backup && is_sibling_file(*recorded.backup, target) && target_missing(target)) {
        if (file_system::rename_no_replace(*recorded.backup, target))
            log_info("user_temporaries.restored",
                str_cat("Put back the previous file a stopped write had moved aside: ", target.string()));
    }
    for (auto const& temporary : recorded.temporaries)
        if (is_sibling_file(temporary, target))
            remove_leftover(temporary);
    if (recorded.backup && is_sibling_file(*recorded.backup, target) && !target_missing(target))
        remove_leftover(*recorded.backup);
    if (recorded.name_prefix.empty() || (recorded.target_existed && target_missing(target)))
        return; // NB: one of the named files may then be the only copy of the old target
    auto const listed = file_system::list_directory(target.parent_path());
    if (!listed)
        return;
    for (auto const& entry : *listed) {
        if (entry.kind != file_system::EntryKind::RegularFile || entry.name.size() < recorded.name_prefix.size() + recorded.name_suffix.size()
            || !entry.name.starts_with(recorded.name_prefix) || !entry.name.ends_with(recorded.name_suffix))
            continue;
        remove_leftover(target.parent_path() / entry.name);
    }
}

void settle_leftovers(std::optional<fs::path> const& target)
{
    auto const folder = journal_folder();
    if (!folder)
        return;
    auto const listed = file_system::list_directory(*folder);
    if (!listed)
        return;
    for (auto const& entry : *listed) {
        if (entry.kind != file_system::EntryKind::RegularFile || !entry.name.starts_with(RECORD_PREFIX)
            || entry.name.ends_with(owned_entries::OWNER_RECORD_SUFFIX))
            continue;
        auto const path = *folder / entry.name;
        auto owner = owned_entries::recorded_owner(path);
        if (owner && owned_entries::is_running(*owner))
            continue;
        auto const recorded = read_record(path);
        if (recorded && target && recorded->target != *target)
            continue;
        if (recorded)
            settle(*recorded);
        (void)owned_entries::remove_owned(path); // an unreadable record names nothing that may be touched
    }
    // The owner records of this folder whose record is gone.
    if (!target)
        (void)owned_entries::sweep(*folder, { .lifetime = std::chrono::hours(24) }, std::chrono::system_clock::now());
}

} // namespace user_temporaries
